// The key codes the console delivers and the station's screens answer to,
// as the PC's keyboard services gave them: the character for a printable
// key, 1-26 for Ctrl+A..Z, the control characters below, and for a
// function or cursor key a 0 followed by its scan code.
#pragma once

namespace keys {

// Ctrl with a letter: 1 for Ctrl+A up to 26 for Ctrl+Z.
constexpr int ctrl(char letter) { return letter - 'A' + 1; }

inline constexpr int kCtrlA = ctrl('A');  // ABOUT; CANCEL in a dialog; ADD in the panel
inline constexpr int kCtrlD = ctrl('D');  // ADD/DEL; DELETE in the panel
inline constexpr int kCtrlL = ctrl('L');  // CLOSE
inline constexpr int kCtrlO = ctrl('O');  // OK
inline constexpr int kCtrlV = ctrl('V');  // VIEW

inline constexpr int kBackspace = 8;
inline constexpr int kTab = 9;
inline constexpr int kEnter = 13;
inline constexpr int kEsc = 27;           // EXIT
inline constexpr int kExtendedPrefix = 0;  // a scan code follows

inline constexpr int kRedrawTable = 'r';  // redraws the employee table

}  // namespace keys

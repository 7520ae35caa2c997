// The PC keyboard's codes for SDL's key presses and typed text, as the
// station's getch() reads them: Enter, Backspace, Esc and Tab their ASCII
// codes; a Ctrl chord its control code; cursor, keypad and function keys 0
// and then their scan code; typed characters their code page 437 code
// (characters without one are dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

struct SDL_Keysym;

namespace sdl {

struct PcKey {
  enum Kind { none, code, scan } kind = none;
  int value = 0;
};

// What one key press gives; text it types comes apart (see TextCodes).
PcKey translate_key(const SDL_Keysym& key);

// True when `mods` (SDL_Keymod) hold Ctrl without AltGr: the chord gave its
// control code on the press, so the text that comes with it is not typed.
bool is_ctrl_chord(uint16_t mods);

// Typed text (UTF-8) to code page 437 codes.
class TextCodes {
 public:
  // Calls `typed` with the code of each character of `text` that has one:
  // printable ASCII, and what the code page's upper half holds.
  void convert(const char* text, std::size_t size, const std::function<void(int)>& typed);
};

}  // namespace sdl

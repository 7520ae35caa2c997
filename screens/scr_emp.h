// The station's main screen and About box.
#pragma once

#include "screens/button.h"

inline constexpr const char* kCredits = "Written by the ZAVORIN team";
inline constexpr const char* kTitle = "ZAVORIN";
inline constexpr const char* kExitHint = "Press ESC or EXIT To Close";

// Paints the whole display: ground, title, work area, status strip with the
// four command buttons and the hint, credits caption.  The work area stays empty.
int mainscreen();
// The About box in the work area, with its CLOSE button.
int showscreen();

// The four command buttons of the status strip, in the order they are drawn.
struct MainButtons {
  Button exit, about, adddel, view;
};
MainButtons main_buttons();
// CLOSE of the About box.
Button about_close_button();

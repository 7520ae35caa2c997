// A screen button as data: one entry gives its face, caption, accent and
// key, and its raised look, pressed look and hit box all come from it.
#pragma once

#include "mouse/rascal.h"

struct Button {
  int left, top, right, bottom;  // the face
  int caption_x;                 // caption in the raised look; pressed: one pixel right and down
  int accent_x;                  // the short line under the caption in the raised look
  const char* caption;
  int key;                       // the shortcut that chooses it like a click
  // The one-pixel quirks of the screens, kept as they always looked:
  // the accent sits this many pixels further right when the button is
  // raised again after use (ADD/DEL) ...
  int reraised_accent_shift = 0;
  // ... and the hit box lies this many pixels inside the face (CLOSE of
  // the About box and of the log viewer).
  int hit_inset = 0;

  // The raised look when the screen is drawn.
  void draw_raised() const;
  // The raised look when the button comes back up after it was used.
  void draw_raised_again() const;
  // The pressed look: edges swapped, caption moved, accent under it.
  void draw_pressed() const;
  // The pressed look without accent, right and bottom edges left as they
  // were (EXIT, whose screen ends at once).
  void draw_pressed_flat() const;
  HitBox hit_box() const;
  // Chosen by a click inside the hit box or by the key pending in `c`.
  bool chosen_by(int mouse_button, int x, int y, int c) const;
};

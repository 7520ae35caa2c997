/*
 * Passes a button's stored coordinates to the bevel painters and to the hit test, so that drawing
 * and clicking share one set of edges.
 */
#include "screens/button.h"

#include "screens/com_emp.h"

void Button::draw_raised() const { normal(left, top, right, bottom, caption_x, accent_x, caption); }

void Button::draw_raised_again() const {
  normal(left, top, right, bottom, caption_x, accent_x + reraised_accent_shift, caption);
}

void Button::draw_pressed() const { clicked(left, top, right, bottom, caption_x, caption); }

void Button::draw_pressed_flat() const { click(left, top, right, bottom, caption_x, caption); }

// With an inset of 1, a face from 290 to 350 is hit from 291 to 349.
HitBox Button::hit_box() const {
  return {left + hit_inset, top + hit_inset, right - hit_inset, bottom - hit_inset};
}

bool Button::chosen_by(int mouse_button, int x, int y, int c) const {
  return chosen(hit_box(), key, mouse_button, x, y, c);
}

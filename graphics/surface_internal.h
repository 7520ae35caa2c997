// Pieces of the surface shared by its source files (not for callers).
#pragma once

#include <cstdint>
#include <string>

namespace gfx::internal {

// Ends the program with the "not initialized" message unless the surface
// is open.  Every call that draws pixels starts with it.
void require_open();

// Marks the frame changed: raises the generation and tells the host.
// Called once per drawing call, after its pixels are in place.
void frame_touched();

// Colour index (0-15) used for drawing lines and text.
uint8_t draw_colour();

// Sets one pixel if it lies on the screen.
void plot(int64_t x, int64_t y, uint8_t colour);
// Fills the rectangle clipped to the screen; corners inclusive, in order.
// Returns true when at least one pixel lay on the screen.
bool fill_clipped(int64_t left, int64_t top, int64_t right, int64_t bottom, uint8_t colour);
// Draws a one-pixel line through both end points, clipped to the screen.
// Any 64-bit coordinates are safe; work is bounded by the screen size.
void draw_line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint8_t colour);

// Font folders chosen with gfx::set_font_dirs.
const std::string& console_font_dir();
const std::string& hershey_font_dir();
// Forgets loaded fonts so that the next text loads them from the folders.
void forget_fonts();

// Text style back to font 0, horizontal, charsize 1.
void reset_text_style();

}  // namespace gfx::internal

// Font data of the surface, read once from the system's font files with
// readers of our own: the 8x8 PC character set from a PSF1 console font
// and the stroked fonts from Hershey .jhf files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gfx::fonts {

// The 8x8 bitmap font in code page 437 order: row r of code c is
// rows[c][r], bit 7 the leftmost pixel.
struct BitmapFont {
  uint8_t rows[256][8] = {};
};

// Reads a gzip-compressed PSF1 font with 8-pixel-high glyphs and orders
// its glyphs by code page 437 through the font's Unicode table.  Codes the
// font has no glyph for stay blank.  Returns false with a reason.
bool load_cp437_font(const std::string& path, BitmapFont* font, std::string* reason);

// The Unicode code point of the glyph the font draws for a code page 437
// code (0 for code 0): the code page's character, in the font's variant.
uint32_t cp437_to_unicode(uint8_t code);

struct StrokePoint {
  int8_t x = 0, y = 0;  // glyph units, y downward
  bool pen_up = false;  // lift the pen before the next point
};

struct StrokeGlyph {
  int left = 0, right = 0;  // advance runs from left to right
  uint32_t first = 0, count = 0;  // range in StrokeFont::points
};

// A Hershey font for the characters 32..126.
struct StrokeFont {
  StrokeGlyph glyphs[95];
  std::vector<StrokePoint> points;
  // Top of letters and digits (the text's top line) and lowest descender.
  int top = 0, bottom = 0;
};

// Reads a .jhf file.  Returns false with a reason when the file is missing
// or does not hold the 95 glyphs of ASCII 32..126.
bool load_jhf(const std::string& path, StrokeFont* font, std::string* reason);

}  // namespace gfx::fonts

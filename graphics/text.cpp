// Text: the 8x8 bitmap font 0 and the stroked fonts 3, 6 and 7.
//
// Placement.  Horizontal text: (x, y) is the top-left corner of the text's
// box; the box's top is the top line of the font's letters and digits
// (taller signs such as '(' or '|' may reach a pixel or two above it).
// Vertical text (direction 1) is the horizontal text turned a quarter turn
// anticlockwise, so it reads upwards and the letters' tops face left; (x, y)
// is then the top-right corner of the turned box: the first character sits
// at the bottom, the last one just below y, and the letters' bottom line
// (font 0: the cell's last row; stroked fonts: the lowest descender) lies
// on column x.  Any direction other than 1 is horizontal.
//
// Sizes.  Charsize 0 and 1 both give font 0's 8x8 cell, n >= 2 scales each
// pixel to n x n.  The stroked fonts scale by the table below, chosen so
// that the station's texts fit their places on the screen (the table rows
// at charsize 5 fit a 20-pixel row, descenders included).  Charsizes are
// taken as 1..10 (smaller as 1, larger as 10).
//
// Characters.  Font 0 draws the 256 codes of the PC character set (code 0
// blank) with the console font's glyph for each code's Unicode character;
// the few the font lacks stay blank (with Uni2-VGA8: 158, 169, 236, 239,
// 240).  The stroked fonts have ASCII 32..126; any other character
// advances by the width of a blank and draws nothing.  A stroked font that
// cannot be loaded, or a font number other than 0, 3, 6 or 7, draws the
// text in font 0 at charsize 1 instead.  If font 0 itself cannot be read,
// text draws nothing.
#include <algorithm>
#include <cstring>
#include <string>

#include "graphics/fonts.h"
#include "graphics/graphics.h"
#include "graphics/surface_internal.h"

namespace {

using gfx::fonts::BitmapFont;
using gfx::fonts::StrokeFont;
using gfx::fonts::StrokeGlyph;
using gfx::fonts::StrokePoint;

constexpr int kMinCharsize = 1;
constexpr int kMaxCharsize = 10;
constexpr int kCellSize = 8;
// Hershey coordinates lie within -50..44, so no stroke reaches further
// than this from its character's advance.
constexpr int kMaxOverhangUnits = 100;

// Stroked font scale: glyph units times scale[charsize-1] / kScaleDen give
// pixels (times width_percent / 100 across the text).
constexpr int kScaleDen = 60;

struct StrokedFontInfo {
  int font_number;
  const char* file_name;
  int scale[kMaxCharsize];
  int width_percent;  // horizontal stretch of the glyphs
};

constexpr StrokedFontInfo kStrokedFonts[] = {
    // sans: charsize 4 the title (35 pixels of capitals), 1 the credits.
    {3, "futuram.jhf", {40, 56, 76, 96, 116, 136, 156, 176, 196, 216}, 100},
    // simplex: charsize 1 the hint line between the buttons.
    {6, "rowmans.jhf", {30, 48, 66, 84, 102, 120, 138, 156, 174, 192}, 100},
    // triplex script: charsize 5 the table texts (7-pixel capitals, so the
    // single-stroke script reads better than the double-stroke one and is
    // widened a little), 3 the row markers.
    {7, "scripts.jhf", {12, 16, 20, 20, 20, 30, 40, 50, 60, 70}, 110},
};
constexpr int kStrokedFontCount = sizeof kStrokedFonts / sizeof kStrokedFonts[0];

enum class LoadState { untried, loaded, failed };

BitmapFont g_bitmap_font;
LoadState g_bitmap_state = LoadState::untried;
StrokeFont g_stroke_fonts[kStrokedFontCount];
LoadState g_stroke_states[kStrokedFontCount] = {};

int g_font = 0;
int g_direction = 0;
int g_charsize = 1;

const BitmapFont* bitmap_font() {
  if (g_bitmap_state == LoadState::untried) {
    std::string reason;
    const std::string path = gfx::internal::console_font_dir() + "/Uni2-VGA8.psf.gz";
    g_bitmap_state = gfx::fonts::load_cp437_font(path, &g_bitmap_font, &reason)
                         ? LoadState::loaded
                         : LoadState::failed;
  }
  return g_bitmap_state == LoadState::loaded ? &g_bitmap_font : nullptr;
}

int stroked_index(int font_number) {
  for (int i = 0; i < kStrokedFontCount; ++i) {
    if (kStrokedFonts[i].font_number == font_number) return i;
  }
  return -1;
}

const StrokeFont* stroke_font(int index) {
  if (index < 0) return nullptr;
  if (g_stroke_states[index] == LoadState::untried) {
    std::string reason;
    const std::string path =
        gfx::internal::hershey_font_dir() + "/" + kStrokedFonts[index].file_name;
    g_stroke_states[index] = gfx::fonts::load_jhf(path, &g_stroke_fonts[index], &reason)
                                 ? LoadState::loaded
                                 : LoadState::failed;
  }
  return g_stroke_states[index] == LoadState::loaded ? &g_stroke_fonts[index] : nullptr;
}

// A scale factor num / den.
struct Ratio {
  int64_t num = 1, den = 1;
};

// round(units * ratio), halves rounding up.
int64_t scaled(int64_t units, Ratio ratio) {
  const int64_t twice = 2 * units * ratio.num + ratio.den;
  const int64_t den = 2 * ratio.den;
  return twice >= 0 ? twice / den : -((-twice + den - 1) / den);
}

// The text style actually drawn: a stroked font that cannot be loaded
// falls back to font 0 at charsize 1.
struct Style {
  const StrokeFont* stroke = nullptr;  // nullptr: font 0
  Ratio across, down;                  // stroked fonts: along and across the text
  int pixel_size = 1;                  // font 0
  bool vertical = false;
};

Style current_style() {
  Style style;
  style.vertical = g_direction == 1;
  if (g_font == 0) {
    style.pixel_size = g_charsize;
    return style;
  }
  const int index = stroked_index(g_font);
  style.stroke = stroke_font(index);
  if (style.stroke != nullptr) {
    const StrokedFontInfo& info = kStrokedFonts[index];
    style.down = {info.scale[g_charsize - 1], kScaleDen};
    style.across = {int64_t{info.scale[g_charsize - 1]} * info.width_percent, kScaleDen * 100};
  }
  return style;
}

const StrokeGlyph* glyph_of(const StrokeFont& font, unsigned char c) {
  return c >= 32 && c <= 126 ? &font.glyphs[c - 32] : nullptr;
}

int advance_units(const StrokeFont& font, unsigned char c) {
  const StrokeGlyph* glyph = glyph_of(font, c);
  if (glyph == nullptr) glyph = &font.glyphs[0];  // the blank
  return glyph->right - glyph->left;
}

int64_t stroke_text_units(const StrokeFont& font, const char* text) {
  int64_t units = 0;
  for (const char* p = text; *p != '\0'; ++p) units += advance_units(font, static_cast<unsigned char>(*p));
  return units;
}

// Draws one square of font 0 at cell offset (u, v) of the unturned text.
struct BitmapPlacer {
  int64_t x, y, width_px;
  int cell_px;
  bool vertical;
  void fill(int64_t u, int64_t v, int size, uint8_t colour) const {
    if (!vertical) {
      gfx::internal::fill_clipped(x + u, y + v, x + u + size - 1, y + v + size - 1, colour);
    } else {
      const int64_t left = x - (cell_px - 1) + v;
      const int64_t bottom = y + (width_px - 1) - u;
      gfx::internal::fill_clipped(left, bottom - size + 1, left + size - 1, bottom, colour);
    }
  }
};

void draw_bitmap_text(int x, int y, const char* text, int size, bool vertical, uint8_t colour) {
  const BitmapFont* font = bitmap_font();
  if (font == nullptr) return;
  const int cell_px = kCellSize * size;
  const int64_t length = static_cast<int64_t>(std::strlen(text));
  const BitmapPlacer placer{x, y, length * cell_px, cell_px, vertical};
  for (int64_t i = 0; i < length; ++i) {
    const int64_t cell_u = i * cell_px;
    // Past the screen's edge in the reading direction nothing more shows.
    if (!vertical && x + cell_u >= gfx::kWidth) break;
    if (vertical && y + placer.width_px - cell_u <= 0) break;
    const uint8_t* rows = font->rows[static_cast<unsigned char>(text[i])];
    for (int row = 0; row < kCellSize; ++row) {
      for (int column = 0; column < kCellSize; ++column) {
        if ((rows[row] & (0x80 >> column)) != 0) {
          placer.fill(cell_u + column * size, row * size, size, colour);
        }
      }
    }
  }
}

void draw_stroke_text(int x, int y, const char* text, const Style& style, uint8_t colour) {
  const StrokeFont& font = *style.stroke;
  const bool vertical = style.vertical;
  const int64_t height_px = scaled(font.bottom - font.top, style.down);
  const int64_t width_px = vertical ? scaled(stroke_text_units(font, text), style.across) : 0;
  // Glyph point (u, v) in units of the unturned text -> screen pixel.
  auto to_screen = [&](int64_t u, int64_t v, int64_t* px, int64_t* py) {
    if (!vertical) {
      *px = x + scaled(u, style.across);
      *py = y + scaled(v, style.down);
    } else {
      *px = x - height_px + scaled(v, style.down);
      *py = y + width_px - scaled(u, style.across);
    }
  };
  // Script glyphs may reach back over the previous character; past this
  // margin beyond the screen's edge nothing more can show.
  const int64_t overhang_px = scaled(kMaxOverhangUnits, style.across) + 1;
  int64_t pen_units = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const int64_t start_px = scaled(pen_units, style.across);
    if (!vertical && x + start_px >= gfx::kWidth + overhang_px) break;
    if (vertical && y + width_px - start_px < -overhang_px) break;
    if (const StrokeGlyph* glyph = glyph_of(font, c)) {
      int64_t last_x = 0, last_y = 0;
      for (uint32_t k = 0; k < glyph->count; ++k) {
        const StrokePoint& point = font.points[glyph->first + k];
        int64_t px, py;
        to_screen(pen_units + point.x - glyph->left, point.y - font.top, &px, &py);
        if (point.pen_up) {
          // A lone point still shows as a dot when the next one lifts too.
          const bool lone = k + 1 == glyph->count || font.points[glyph->first + k + 1].pen_up;
          if (lone) gfx::internal::plot(px, py, colour);
        } else {
          gfx::internal::draw_line(last_x, last_y, px, py, colour);
        }
        last_x = px;
        last_y = py;
      }
    }
    pen_units += advance_units(font, c);
  }
}

}  // namespace

namespace gfx::internal {

void forget_fonts() {
  g_bitmap_state = LoadState::untried;
  for (LoadState& state : g_stroke_states) state = LoadState::untried;
}

void reset_text_style() {
  g_font = 0;
  g_direction = 0;
  g_charsize = 1;
}

}  // namespace gfx::internal

void settextstyle(int font, int direction, int charsize) {
  g_font = font;
  g_direction = direction;
  g_charsize = std::clamp(charsize, kMinCharsize, kMaxCharsize);
}

void outtextxy(int x, int y, const char* text) {
  gfx::internal::require_open();
  if (text == nullptr || *text == '\0') return;
  const Style style = current_style();
  const uint8_t colour = gfx::internal::draw_colour();
  if (style.stroke != nullptr) {
    draw_stroke_text(x, y, text, style, colour);
  } else {
    draw_bitmap_text(x, y, text, style.pixel_size, style.vertical, colour);
  }
  gfx::internal::frame_touched();
}

namespace gfx {

int text_width(const char* text) {
  if (text == nullptr) return 0;
  const Style style = current_style();
  int64_t width = 0;
  if (style.stroke != nullptr) {
    width = scaled(stroke_text_units(*style.stroke, text), style.across);
  } else {
    width = static_cast<int64_t>(std::strlen(text)) * kCellSize * style.pixel_size;
  }
  return static_cast<int>(std::min<int64_t>(width, INT32_MAX));
}

int text_height() {
  const Style style = current_style();
  if (style.stroke != nullptr) {
    return static_cast<int>(scaled(style.stroke->bottom - style.stroke->top, style.down));
  }
  return kCellSize * style.pixel_size;
}

}  // namespace gfx

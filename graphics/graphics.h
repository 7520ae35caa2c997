// The station's graphics surface: a 640x480 frame of 16-colour palette
// indexes in memory, drawn with the classic BGI-style calls below and
// shown through the host's display.
#pragma once

#include <cstdint>
#include <string>

// --- drawing interface ---------------------------------------------------
// Opens the surface and the host display.  A display that cannot be opened
// is not reported here: the first drawing call then ends the program with
// status 255 (see graphics.cpp).
void initgraph(int* graphdriver, int* graphmode, const char* pathtodriver);
void closegraph();
void clearviewport();               // whole screen to colour 0
int getmaxx();                      // 639
int getmaxy();                      // 479
void setcolor(int color);           // 0-15
int getcolor();
void setfillstyle(int pattern, int color);  // 0: colour 0 always; 1: solid
void bar(int left, int top, int right, int bottom);        // filled, inclusive
void rectangle(int left, int top, int right, int bottom);  // outline
void line(int x1, int y1, int x2, int y2);
// font 0: 8x8 bitmap (code page 437); 3 sans, 6 simplex, 7 triplex script.
// direction 0 horizontal, 1 vertical (a quarter turn anticlockwise).
void settextstyle(int font, int direction, int charsize);
void outtextxy(int x, int y, const char* text);  // only glyph pixels drawn

// --- frame access for the display, tests and screenshots -----------------
namespace gfx {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The colour index at (x, y); -1 outside the screen.
int pixel(int x, int y);
const uint8_t* frame();
// Rises on every change of the frame.
uint64_t generation();
// The standard 16-colour VGA palette as 0xRRGGBB.
uint32_t palette_rgb(int index);
// Writes the frame as an RGB PNG, or only its top left `width` x `height`
// pixels (the icon).  Returns false with a reason; no file is left then.
bool write_png(const std::string& path, std::string* reason, int width = kWidth, int height = kHeight);
// Back to the state before initgraph (tests start each case from here).
void reset();
// Where the font data is looked for (default: Debian's console and Hershey
// font folders).  An empty or wrong folder makes stroked text fall back to
// font 0 at charsize 1.
void set_font_dirs(const std::string& console_fonts, const std::string& hershey_fonts);

// The advance box of `text` in the current text style, in pixels, as if it
// were drawn horizontally: its width, and the height of the font's line
// from the top of its letters to its lowest descender.
int text_width(const char* text);
int text_height();

}  // namespace gfx

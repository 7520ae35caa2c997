// The frame, the drawing state and the pixel primitives.
//
// The surface opens with initgraph.  When the host cannot open a display
// the surface stays closed, and the first call that draws pixels prints
// "BGI Error: Graphics not initialized (use 'initgraph')" and the reason on
// stderr and ends the program with status 255 through the host.  The same
// holds before initgraph and after closegraph.
//
// Everything is clipped to the screen; coordinates of any int value are
// safe.
// Colour numbers are taken modulo 16 (the low four bits), so every value
// in the frame is a valid palette index whatever a caller passes.
// Fill patterns: 0 fills with colour 0 whatever colour is given, every
// other pattern fills solid in the given colour (only solid fills are in
// use, so hatchings are not drawn).
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "graphics/graphics.h"
#include "graphics/surface_internal.h"
#include "messages/messages.h"
#include "host/host.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"

namespace {

constexpr int kVgaDriver = 9;
constexpr int kVgaHiMode = 2;  // 640x480, 16 colours
constexpr const char* kDefaultConsoleFonts = "/usr/share/consolefonts";
constexpr const char* kDefaultHersheyFonts = "/usr/share/hershey-fonts";

uint8_t g_frame[gfx::kWidth * gfx::kHeight];
// The standard 16-colour VGA palette, shown with the frame and written into
// screenshots.
constexpr uint32_t kPalette[host::Frame::kColours] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
uint64_t g_generation = 0;
bool g_open = false;
// Why the surface is not open; shown when a drawing call finds it closed.
std::string g_closed_reason = "initgraph was not called";

uint8_t g_colour = 15;
int g_fill_pattern = 1;
uint8_t g_fill_colour = 15;

std::string g_console_dir = kDefaultConsoleFonts;
std::string g_hershey_dir = kDefaultHersheyFonts;

uint8_t to_colour(int colour) { return static_cast<uint8_t>(colour & 15); }

void reset_drawing_state() {
  g_colour = 15;
  g_fill_pattern = 1;
  g_fill_colour = 15;
  gfx::internal::reset_text_style();
}

}  // namespace

namespace gfx::internal {

void require_open() {
  if (g_open) return;
  std::fputs("BGI Error: Graphics not initialized (use 'initgraph')\n", stderr);
  messages::say("display: " + g_closed_reason);
  host::process().exit(stationdir::kExitNoDisplay);
}

void frame_touched() {
  ++g_generation;
  host::display().frame_changed();
}

uint8_t draw_colour() { return g_colour; }

void plot(int64_t x, int64_t y, uint8_t colour) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
  g_frame[y * kWidth + x] = colour;
}

bool fill_clipped(int64_t left, int64_t top, int64_t right, int64_t bottom, uint8_t colour) {
  left = std::max<int64_t>(left, 0);
  top = std::max<int64_t>(top, 0);
  right = std::min<int64_t>(right, kWidth - 1);
  bottom = std::min<int64_t>(bottom, kHeight - 1);
  if (left > right || top > bottom) return false;
  for (int64_t y = top; y <= bottom; ++y) {
    std::memset(&g_frame[y * kWidth + left], colour, static_cast<size_t>(right - left + 1));
  }
  return true;
}

namespace {

__extension__ typedef __int128 Wide;

// floor(a / b) for b > 0.
Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return q;
}

}  // namespace

// Bresenham's line computed column by column (or row by row for steep
// lines) from its closed form, so that only the part on the screen is
// visited: step i along the major axis moves the minor axis by
// round(i * minor / major), halves rounding up.  Both end points are on it.
void draw_line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, uint8_t colour) {
  const Wide dx = static_cast<Wide>(x2) - x1;
  const Wide dy = static_cast<Wide>(y2) - y1;
  const Wide adx = dx < 0 ? -dx : dx;
  const Wide ady = dy < 0 ? -dy : dy;
  const bool x_major = adx >= ady;
  const Wide major = x_major ? adx : ady;
  const Wide minor = x_major ? ady : adx;
  const Wide major_start = x_major ? x1 : y1;
  const Wide minor_start = x_major ? y1 : x1;
  const int major_step = (x_major ? dx : dy) < 0 ? -1 : 1;
  const int minor_step = (x_major ? dy : dx) < 0 ? -1 : 1;
  const Wide major_limit = x_major ? kWidth - 1 : kHeight - 1;

  if (major == 0) {
    plot(x1, y1, colour);
    return;
  }
  // Steps i in [0, major] whose major coordinate lies on the screen.
  Wide first, last;
  if (major_step > 0) {
    first = std::max<Wide>(0, -major_start);
    last = std::min<Wide>(major, major_limit - major_start);
  } else {
    first = std::max<Wide>(0, major_start - major_limit);
    last = std::min<Wide>(major, major_start);
  }
  // offset(i) = floor((2 i minor + major) / (2 major)), kept as a quotient
  // and remainder so that only the first step divides.
  const Wide denominator = 2 * major;
  Wide offset = floor_div(2 * first * minor + major, denominator);
  Wide remainder = 2 * first * minor + major - offset * denominator;
  for (Wide i = first; i <= last; ++i) {
    if (i > first) {
      remainder += 2 * minor;
      if (remainder >= denominator) {
        remainder -= denominator;
        ++offset;
      }
    }
    const Wide along = major_start + major_step * i;
    const Wide across = minor_start + minor_step * offset;
    if (x_major) {
      plot(static_cast<int64_t>(along),
           static_cast<int64_t>(std::clamp<Wide>(across, -1, kHeight)), colour);
    } else {
      plot(static_cast<int64_t>(std::clamp<Wide>(across, -1, kWidth)),
           static_cast<int64_t>(along), colour);
    }
  }
}

const std::string& console_font_dir() { return g_console_dir; }
const std::string& hershey_font_dir() { return g_hershey_dir; }

}  // namespace gfx::internal

// --- drawing interface ---------------------------------------------------

// The driver path is not used: the surface needs no driver file.
void initgraph(int* graphdriver, int* graphmode, const char* /*pathtodriver*/) {
  if (graphdriver != nullptr) *graphdriver = kVgaDriver;
  if (graphmode != nullptr) *graphmode = kVgaHiMode;
  if (g_open) return;
  std::memset(g_frame, 0, sizeof g_frame);
  ++g_generation;
  reset_drawing_state();
  std::string reason;
  const host::Frame shown{.pixels = g_frame, .width = gfx::kWidth, .height = gfx::kHeight, .palette = kPalette};
  if (host::display().open_display(shown, &reason)) {
    g_open = true;
  } else {
    g_closed_reason = reason.empty() ? std::string("cannot open the display") : reason;
  }
}

void closegraph() {
  if (!g_open) return;
  host::display().close_display();
  g_open = false;
  g_closed_reason = "the graphics surface was closed";
}

void clearviewport() {
  gfx::internal::require_open();
  std::memset(g_frame, 0, sizeof g_frame);
  gfx::internal::frame_touched();
}

int getmaxx() { return gfx::kWidth - 1; }
int getmaxy() { return gfx::kHeight - 1; }

void setcolor(int color) { g_colour = to_colour(color); }
int getcolor() { return g_colour; }

void setfillstyle(int pattern, int color) {
  g_fill_pattern = pattern;
  g_fill_colour = to_colour(color);
}

void bar(int left, int top, int right, int bottom) {
  gfx::internal::require_open();
  const uint8_t colour = g_fill_pattern == 0 ? 0 : g_fill_colour;
  if (gfx::internal::fill_clipped(std::min(left, right), std::min(top, bottom),
                                  std::max(left, right), std::max(top, bottom), colour)) {
    gfx::internal::frame_touched();
  }
}

void rectangle(int left, int top, int right, int bottom) {
  gfx::internal::require_open();
  using gfx::internal::draw_line;
  draw_line(left, top, right, top, g_colour);
  draw_line(right, top, right, bottom, g_colour);
  draw_line(right, bottom, left, bottom, g_colour);
  draw_line(left, bottom, left, top, g_colour);
  gfx::internal::frame_touched();
}

void line(int x1, int y1, int x2, int y2) {
  gfx::internal::require_open();
  gfx::internal::draw_line(x1, y1, x2, y2, g_colour);
  gfx::internal::frame_touched();
}

// --- frame access --------------------------------------------------------

namespace gfx {

int pixel(int x, int y) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return -1;
  return g_frame[y * kWidth + x];
}

const uint8_t* frame() { return g_frame; }

uint64_t generation() { return g_generation; }

uint32_t palette_rgb(int index) { return kPalette[index & 15]; }

namespace {

struct PngFailure {
  std::jmp_buf jump;
  char message[200];
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  std::longjmp(failure->jump, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Only plain C data lives in this frame, so the error jump skips no
// destructors.  Returns nullptr on success, else the reason.
const char* encode_png(std::FILE* file, PngFailure* failure, int width, int height) {
  static uint8_t row[kWidth * 3];
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, on_png_error,
                                            on_png_warning);
  if (png == nullptr) return "cannot create the PNG writer";
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return "cannot create the PNG header";
  }
  if (setjmp(failure->jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return failure->message;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t rgb = palette_rgb(g_frame[y * kWidth + x]);
      row[x * 3] = static_cast<uint8_t>(rgb >> 16);
      row[x * 3 + 1] = static_cast<uint8_t>(rgb >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(rgb);
    }
    png_write_row(png, row);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return nullptr;
}

void set_reason(std::string* reason, const std::string& text) {
  if (reason != nullptr) *reason = text;
}

}  // namespace

bool write_png(const std::string& path, std::string* reason, int width, int height) {
  if (width < 1 || height < 1 || width > kWidth || height > kHeight) {
    set_reason(reason, path + ": no such part of the screen");
    return false;
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    set_reason(reason, path + ": " + std::strerror(errno));
    return false;
  }
  PngFailure failure{};
  const char* failed = encode_png(file, &failure, width, height);
  std::string failure_text = failed != nullptr ? failed : "";
  const bool write_failed = std::ferror(file) != 0;
  if (std::fclose(file) != 0 && failed == nullptr) failure_text = std::strerror(errno);
  if (failed == nullptr && write_failed) failure_text = "write error";
  if (!failure_text.empty()) {
    set_reason(reason, path + ": " + failure_text);
    std::remove(path.c_str());
    return false;
  }
  return true;
}

void reset() {
  std::memset(g_frame, 0, sizeof g_frame);
  ++g_generation;
  g_open = false;
  g_closed_reason = "initgraph was not called";
  reset_drawing_state();
  set_font_dirs(kDefaultConsoleFonts, kDefaultHersheyFonts);
}

void set_font_dirs(const std::string& console_fonts, const std::string& hershey_fonts) {
  if (console_fonts == g_console_dir && hershey_fonts == g_hershey_dir) return;
  g_console_dir = console_fonts;
  g_hershey_dir = hershey_fonts;
  internal::forget_fonts();
}

}  // namespace gfx

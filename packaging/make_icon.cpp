// Draws the station's icon with the station's own graphics surface: the
// title "ZAVORIN" as the main screen shows it (white face over a black
// shadow, sans-serif stroked font) on the screen's light blue ground in a
// white frame, and writes the square as a PNG.
//   make-icon SIZE OUTPUT.png     (SIZE 16 to 480 pixels)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "graphics/graphics.h"
#include "host/host.h"
#include "screens/com_emp.h"

namespace {

constexpr int kMinSize = 16, kMaxSize = 480;  // the surface is 640x480

// The surface needs a display; this one shows nothing: the frame in memory
// is all the icon needs.
class OffscreenDisplay : public host::Display {
 public:
  bool open_display(const host::Frame&, std::string*) override { return true; }
  void close_display() override {}
  void frame_changed() override {}
};

void draw_icon(int size) {
  setfillstyle(1, 9);
  bar(0, 0, size - 1, size - 1);
  setcolor(15);
  rectangle(0, 0, size - 1, size - 1);
  // The largest charsize at which the title and its shadow fit the frame;
  // where not even the smallest fits, the title's initial alone.
  const char* title = "ZAVORIN";
  const auto fits = [size](const char* text, int charsize) {
    settextstyle(3, 0, charsize);
    return gfx::text_width(text) + 4 <= size - 8 && gfx::text_height() + 4 <= size - 8;
  };
  if (!fits(title, 1)) title = "Z";
  int charsize = 1;
  while (charsize < 10 && fits(title, charsize + 1)) ++charsize;
  settextstyle(3, 0, charsize);
  const int width = gfx::text_width(title) + 4;
  const int height = gfx::text_height();
  TITLE((size - width) / 2, (size - height) / 2, 3, charsize, 15, 0, title);
}

}  // namespace

int main(int argc, char** argv) {
  const int size = argc == 3 ? std::atoi(argv[1]) : 0;
  if (size < kMinSize || size > kMaxSize) {
    std::fprintf(stderr, "usage: make-icon SIZE OUTPUT.png   (SIZE %d to %d)\n", kMinSize, kMaxSize);
    return 2;
  }
  OffscreenDisplay offscreen;
  host::install({.display = &offscreen});
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, "");
  draw_icon(size);
  std::string reason;
  if (!gfx::write_png(argv[2], &reason, size, size)) {
    std::fprintf(stderr, "make-icon: cannot write %s\n", reason.c_str());
    return 1;
  }
  return 0;
}

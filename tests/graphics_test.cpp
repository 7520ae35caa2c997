// The graphics surface: primitives, clipping, fonts and their placement,
// the unopened surface and the PNG writer.
#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "host/host.h"
#include "screens/scr_emp.h"
#include "screens/table.h"

namespace {

// Stands in for the end of the process: DisplayHost::exit throws it, the drawing call unwinds, and
// the test catches it to read the status. Because it travels as an exception, no noexcept function
// may lie between exit and the catching test.
struct ExitCalled {
  int status;
};

// Only the display and exit matter to the surface.
class DisplayHost : public host::Display, public host::Process {
 public:
  // Set this before open(). When it is false, open_display refuses and hands back failure_reason,
  // which the tests then look for in the error output.
  bool display_opens = true;
  std::string failure_reason = "no display available";
  // Holds the frame of the last successful open; a refused open leaves it as it was.
  host::Frame shown;
  // Starts at 0 for each test, because googletest builds a new fixture, and with it a new host_,
  // for each one. Nothing here sets it back between cases within a test.
  int frame_changes = 0;

  bool open_display(const host::Frame& frame, std::string* reason) override {
    if (!display_opens) {
      *reason = failure_reason;
      return false;
    }
    shown = frame;
    return true;
  }
  void close_display() override {}
  void frame_changed() override { ++frame_changes; }
  // Must not return, since callers are compiled on the promise that nothing follows. Throwing
  // keeps that promise and leaves the test program running.
  [[noreturn]] void exit(int status) override { throw ExitCalled{status}; }
};

// Both ends are inclusive, so {10, 20, 30, 25} is 21 pixels wide and 6 high, and a single pixel
// has left equal to right.
struct Box {
  int left, top, right, bottom;
  bool contains(int x, int y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

// Copies the pixels, one byte each, row by row. The copy matters because gfx::frame() points at
// the live frame, which later drawing and gfx::reset() change.
std::vector<uint8_t> snapshot() {
  return std::vector<uint8_t>(gfx::frame(), gfx::frame() + gfx::kWidth * gfx::kHeight);
}

// The bounds start inside out so that the first differing pixel sets all four sides. With a count
// of 0 they stay that way and mean nothing, so look at the count too.
struct Change {
  int count = 0;
  Box bounds{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
};

// Compares the live frame with an earlier snapshot of the same size. Changes at (5, 7) and (9, 3)
// give a count of 2 and bounds {5, 3, 9, 7}. A pixel redrawn in the colour it already had is not
// noticed.
Change changes_since(const std::vector<uint8_t>& before) {
  Change change;
  for (int y = 0; y < gfx::kHeight; ++y) {
    for (int x = 0; x < gfx::kWidth; ++x) {
      if (gfx::pixel(x, y) == before[y * gfx::kWidth + x]) continue;
      ++change.count;
      change.bounds = {std::min(change.bounds.left, x), std::min(change.bounds.top, y),
                       std::max(change.bounds.right, x), std::max(change.bounds.bottom, y)};
    }
  }
  return change;
}

// Counts over the whole frame, whoever drew the pixels. A test that measures one drawing this way
// needs a colour not yet on the frame, so not 0, the colour of the empty ground.
int count_colour(int colour) {
  int count = 0;
  for (int i = 0; i < gfx::kWidth * gfx::kHeight; ++i) count += gfx::frame()[i] == colour;
  return count;
}

// Each text where the station's screens put it stays inside its region:
// the screens' own captions, and row texts of the widest and deepest kind.
struct PlacedText {
  // Googletest accepts only letters, digits and underscores here, and the names must differ within
  // the suite.
  const char* what;  // the test's name
  int font, direction, charsize, x, y;
  const char* text;
  Box allowed;
};

// A case shows as what it is, not as its bytes.
void PrintTo(const PlacedText& p, std::ostream* os) {
  *os << p.what << ": '" << p.text << "' at " << p.x << "," << p.y;
}

// Every test of the surface; the text placement cases are its parameters.
class Graphics : public testing::TestWithParam<PlacedText> {
 protected:
  // One object plays both roles, display and process, so a test sees opened frames, announced
  // changes and exits in the same place.
  void SetUp() override {
    host::install({.display = &host_, .process = &host_});
    gfx::reset();
  }
  // The surface is reset while host_ is still installed. Then the pointers are taken out, because
  // host_ dies with the fixture and they would otherwise point at a dead object.
  void TearDown() override {
    gfx::reset();
    host::install({});
  }
  // Also used with a display that refuses: initgraph reports mode 2 even then, and the failure
  // surfaces at the first drawing call. A failed ASSERT here leaves only this helper, not the test
  // that called it.
  void open() {
    int driver = 0, mode = 0;
    initgraph(&driver, &mode, " ");
    ASSERT_EQ(mode, 2);
  }
  DisplayHost host_;
};

// The display gets the frame with its palette, the very colours a
// screenshot is written in.
TEST_F(Graphics, InitgraphShowsTheFrameWithItsPaletteOnTheDisplay) {
  open();
  // Compares addresses, not contents: the display must be given the live frame, so that later
  // drawing reaches it without another open.
  EXPECT_EQ(host_.shown.pixels, gfx::frame());
  EXPECT_EQ(host_.shown.width, 640);
  EXPECT_EQ(host_.shown.height, 480);
  // Must be fatal, because the loop below reads through the pointer.
  ASSERT_NE(host_.shown.palette, nullptr);
  for (int i = 0; i < host::Frame::kColours; ++i) EXPECT_EQ(host_.shown.palette[i], gfx::palette_rgb(i)) << i;
  EXPECT_EQ(getmaxx(), 639);
  EXPECT_EQ(getmaxy(), 479);
}

TEST_F(Graphics, BarFillsBothCornersInEitherOrder) {
  const Box expected{10, 20, 30, 25};
  // The second order swaps both axes and the third only x, so left and right must be sorted
  // independently of top and bottom.
  const int corner_orders[][4] = {{10, 20, 30, 25}, {30, 25, 10, 20}, {30, 20, 10, 25}};
  for (const auto& c : corner_orders) {
    gfx::reset();
    open();
    setfillstyle(1, 4);
    bar(c[0], c[1], c[2], c[3]);
    // Runs one pixel past the box on all sides, so a fill that is one too large fails as surely as
    // one too small.
    for (int y = expected.top - 1; y <= expected.bottom + 1; ++y) {
      for (int x = expected.left - 1; x <= expected.right + 1; ++x) {
        ASSERT_EQ(gfx::pixel(x, y), expected.contains(x, y) ? 4 : 0) << x << "," << y;
      }
    }
  }
}

TEST_F(Graphics, FillPatternZeroAlwaysFillsBlack) {
  open();
  // A white ground comes first, since a black fill on the fresh black frame would leave no trace.
  // The colour 1 given with pattern 0 must then have no effect.
  setfillstyle(1, 15);
  bar(0, 0, 99, 99);
  setfillstyle(0, 1);
  bar(10, 10, 20, 20);
  EXPECT_EQ(gfx::pixel(10, 10), 0);
  EXPECT_EQ(gfx::pixel(20, 20), 0);
  EXPECT_EQ(gfx::pixel(21, 21), 15);
}

TEST_F(Graphics, ColoursAreTakenModulo16) {
  open();
  // 17 wraps to 1 and -2 to 14. A plain % would leave -2 negative in C++, so the surface has to
  // bring negative colours into 0 to 15 some other way.
  setfillstyle(1, 17);
  bar(0, 0, 0, 0);
  setcolor(-2);
  line(1, 0, 1, 0);
  EXPECT_EQ(gfx::pixel(0, 0), 1);
  EXPECT_EQ(gfx::pixel(1, 0), 14);
  EXPECT_EQ(getcolor(), 14);
}

TEST_F(Graphics, RectangleIsAOnePixelOutline) {
  open();
  setcolor(15);
  rectangle(605, 69, 632, 87);
  const Box outer{605, 69, 632, 87};
  for (int y = 60; y < 95; ++y) {
    for (int x = 600; x < 640; ++x) {
      // The contains test is needed as well: x == 605 alone would also match the pixels of that
      // column above and below the outline.
      const bool on_edge = outer.contains(x, y) && (x == 605 || x == 632 || y == 69 || y == 87);
      ASSERT_EQ(gfx::pixel(x, y), on_edge ? 15 : 0) << x << "," << y;
    }
  }
}

TEST_F(Graphics, LinesRunThroughBothEndPointsOnePixelPerStep) {
  const int lines[][4] = {{10, 10, 50, 10}, {50, 80, 50, 10}, {0, 0, 100, 100},
                          {300, 200, 100, 150}, {5, 400, 9, 300}, {7, 7, 7, 7}};
  for (const auto& l : lines) {
    gfx::reset();
    open();
    setcolor(10);
    line(l[0], l[1], l[2], l[3]);
    EXPECT_EQ(gfx::pixel(l[0], l[1]), 10);
    EXPECT_EQ(gfx::pixel(l[2], l[3]), 10);
    // The longer axis sets the number of steps, and both ends are drawn. From (300, 200) to (100,
    // 150) that is max(200, 50) = 200 steps and 201 pixels; a line from (7, 7) to itself is 0
    // steps and 1 pixel.
    const int steps = std::max(std::abs(l[2] - l[0]), std::abs(l[3] - l[1]));
    EXPECT_EQ(count_colour(10), steps + 1) << l[0] << "," << l[1] << " " << l[2] << "," << l[3];
  }
}

// Coordinates far off the screen draw exactly the visible part.
TEST_F(Graphics, FarCoordinatesAreClipped) {
  struct Case {
    const char* what;
    int x1, y1, x2, y2;
    int expected_pixels;
  };
  // The extreme diagonal has x equal to y, so it is visible from 0 to 479, which is 480 pixels.
  // Its extent, INT_MAX - INT_MIN, does not fit in an int, so clipping has to work in a wider
  // type.
  const Case cases[] = {
      {"line across a row", -1000000, 100, 1000000, 100, 640},
      {"line across a column", 7, INT_MIN, 7, INT_MAX, 480},
      {"diagonal of extreme corners", INT_MIN, INT_MIN, INT_MAX, INT_MAX, 480},
      {"line wholly off screen", INT_MIN, 5, -1, INT_MAX, 0},
      {"line right of the screen", 640, 0, INT_MAX, 479, 0},
  };
  for (const Case& c : cases) {
    gfx::reset();
    open();
    setcolor(12);
    line(c.x1, c.y1, c.x2, c.y2);
    EXPECT_EQ(count_colour(12), c.expected_pixels) << c.what;
  }
  gfx::reset();
  open();
  setfillstyle(1, 3);
  bar(INT_MAX, INT_MAX, INT_MIN, INT_MIN);
  EXPECT_EQ(count_colour(3), 640 * 480);
  setcolor(5);
  // The left and right sides lie off the screen, so just the top and bottom rows remain: 2 * 640 =
  // 1280 pixels.
  rectangle(-1000000, 10, 1000000, 20);
  EXPECT_EQ(count_colour(5), 2 * 640);
  // The texts are drawn in the rectangle's colour 5, so a single stray pixel would normally raise
  // the count above 1280.
  settextstyle(3, 0, 4);
  outtextxy(INT_MAX, INT_MAX, "ZAVORIN");
  outtextxy(INT_MIN, INT_MIN, "ZAVORIN");
  settextstyle(0, 1, 10);
  outtextxy(INT_MIN, INT_MAX, "ZAVORIN");
  EXPECT_EQ(count_colour(5), 2 * 640);
}

TEST_F(Graphics, EveryDrawingCallAnnouncesOneFrameChange) {
  open();
  // Read after open() so that the two drawing calls alone make up the difference. A text of many
  // glyphs, like a rectangle of four sides, counts once.
  const uint64_t generation = gfx::generation();
  rectangle(1, 1, 100, 100);
  EXPECT_EQ(host_.frame_changes, 1);
  settextstyle(7, 0, 5);
  outtextxy(20, 20, "Employee Name");
  EXPECT_EQ(host_.frame_changes, 2);
  EXPECT_EQ(gfx::generation(), generation + 2);
}

// The block characters of the PC set show whether codes reach the right
// glyphs and how charsizes scale the cell.
TEST_F(Graphics, Font0BlockCharactersFillTheirPartOfTheCell) {
  struct Case {
    int code, charsize;
    Box lit;  // in cell pixels of the 8x8 cell
  };
  // Charsize 0 must look like charsize 1. Code 222 at charsize 2 lights cell columns 4 to 7, which
  // on the screen are x 108 to 115.
  const Case cases[] = {
      {219, 0, {0, 0, 7, 7}}, {219, 1, {0, 0, 7, 7}}, {219, 3, {0, 0, 7, 7}},
      {220, 1, {0, 4, 7, 7}}, {221, 1, {0, 0, 3, 7}}, {222, 2, {4, 0, 7, 7}},
      {223, 1, {0, 0, 7, 3}},
  };
  for (const Case& c : cases) {
    gfx::reset();
    open();
    setcolor(9);
    settextstyle(0, 0, c.charsize);
    // Codes above 127 turn negative where char is signed, so the surface must read text bytes as
    // unsigned to find the glyph.
    const char text[] = {static_cast<char>(c.code), '\0'};
    outtextxy(100, 50, text);
    const int size = std::max(c.charsize, 1);
    for (int y = 40; y < 50 + 8 * size + 10; ++y) {
      for (int x = 90; x < 100 + 8 * size + 10; ++x) {
        // The lower bounds are checked before dividing because integer division rounds towards
        // zero: at size 2, (99 - 100) / 2 is 0, and the pixel left of the cell would pass for its
        // first column.
        const bool lit = x >= 100 && y >= 50 &&
                         c.lit.contains((x - 100) / size, (y - 50) / size) &&
                         (x - 100) < 8 * size && (y - 50) < 8 * size;
        ASSERT_EQ(gfx::pixel(x, y), lit ? 9 : 0)
            << "code " << c.code << " charsize " << c.charsize << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(Graphics, Font0DrawsOnlyGlyphPixelsOverTheGround) {
  open();
  // The ground is neither black nor the text colour, so a glyph that also painted its background
  // would show up in the change count and in the last loop.
  setfillstyle(1, 7);
  bar(90, 40, 120, 70);
  const auto before = snapshot();
  setcolor(0);
  settextstyle(0, 0, 0);
  outtextxy(100, 50, "A");
  const Change change = changes_since(before);
  EXPECT_GT(change.count, 10);
  EXPECT_LT(change.count, 40);  // a letter, not a filled cell
  const Box cell{100, 50, 107, 57};
  EXPECT_TRUE(cell.contains(change.bounds.left, change.bounds.top));
  EXPECT_TRUE(cell.contains(change.bounds.right, change.bounds.bottom));
  for (int i = 0; i < 640 * 480; ++i) {
    ASSERT_TRUE(gfx::frame()[i] == before[i] || gfx::frame()[i] == 0);
  }
}

TEST_F(Graphics, Font0HasAGlyphForEveryVisibleCode) {
  open();
  setcolor(15);
  for (int code = 1; code < 256; ++code) {
    if (code == 32 || code == 255) continue;  // blanks
    // Uni2-VGA8 has no glyph for these (peseta, reversed not, infinity,
    // intersection, identical to), so they stay blank.
    if (code == 158 || code == 169 || code == 236 || code == 239 || code == 240) continue;
    const char text[] = {static_cast<char>(code), '\0'};
    const auto before = snapshot();
    // Places 64 codes to a row, 8 pixels apart, with rows 10 apart, so the 8x8 cells never overlap
    // and a glyph cannot hide under an earlier one. Code 200 goes to x 64, y 30.
    outtextxy(8 * (code % 64), 10 * (code / 64), text);
    EXPECT_GT(changes_since(before).count, 0) << "code " << code;
  }
}

// Vertical text is the horizontal drawing turned a quarter turn
// anticlockwise, with (x, y) at the turned box's top-right corner.
TEST_F(Graphics, VerticalFont0IsTheHorizontalTextTurnedAnticlockwise) {
  open();
  setcolor(14);
  settextstyle(0, 0, 2);
  outtextxy(0, 0, "Ab");
  const auto horizontal = snapshot();
  gfx::reset();
  open();
  setcolor(14);
  settextstyle(0, 1, 2);
  // Two characters of 8 pixels at charsize 2 make the text 32 wide and 16 high.
  const int x = 300, y = 100, width = 32, height = 16;
  outtextxy(x, y, "Ab");
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      // Pixel (u, v) of the horizontal text lands at (285 + v, 131 - u). Its top left goes to
      // (285, 131), the turned box's bottom left, and its bottom right to (300, 100), which is (x,
      // y) itself.
      ASSERT_EQ(gfx::pixel(x - (height - 1) + v, y + (width - 1) - u),
                horizontal[v * gfx::kWidth + u])
          << u << "," << v;
    }
  }
  int horizontal_pixels = 0;
  for (uint8_t value : horizontal) horizontal_pixels += value == 14;
  EXPECT_GT(horizontal_pixels, 0);
  EXPECT_EQ(count_colour(14), horizontal_pixels);  // nothing outside the turned box
}

TEST_P(Graphics, TextStaysInItsRegion) {
  const PlacedText& c = GetParam();
  open();
  setcolor(15);
  settextstyle(c.font, c.direction, c.charsize);
  outtextxy(c.x, c.y, c.text);
  // Compared with an all-black frame rather than a snapshot, so anything already on the opened
  // surface would count against the region too.
  const Change change = changes_since(std::vector<uint8_t>(640 * 480, 0));
  EXPECT_GT(change.count, 0);
  EXPECT_TRUE(c.allowed.contains(change.bounds.left, change.bounds.top) &&
              c.allowed.contains(change.bounds.right, change.bounds.bottom))
      << "drawn " << change.bounds.left << "," << change.bounds.top << " to "
      << change.bounds.right << "," << change.bounds.bottom;
}

// Table rows: header at 44, first employee row at 68 (text at row top + 8).
INSTANTIATE_TEST_SUITE_P(
    StationScreens, Graphics,
    testing::Values(PlacedText{"title_shadow", 3, 0, 4, 99, 2, kTitle, {99, 1, 539, 38}},
                    PlacedText{"title_face", 3, 0, 4, 103, 2, kTitle, {99, 1, 539, 38}},
                    PlacedText{"heading_serial_number", 7, 0, 5, 21, 52, kTableHeadings[0], {21, 52, 59, 63}},
                    PlacedText{"heading_staff_number", 7, 0, 5, 75, 52, kTableHeadings[1], {75, 52, 149, 63}},
                    PlacedText{"heading_employee_name", 7, 0, 5, 165, 52, kTableHeadings[2], {165, 52, 299, 63}},
                    PlacedText{"heading_bay", 7, 0, 5, 315, 52, kTableHeadings[3], {315, 52, 374, 63}},
                    PlacedText{"heading_status", 7, 0, 5, 390, 52, kTableHeadings[4], {390, 52, 449, 63}},
                    PlacedText{"heading_date_time", 7, 0, 5, 465, 52, kTableHeadings[5], {465, 45, 604, 63}},
                    PlacedText{"row_name_with_descenders", 7, 0, 5, 165, 76, "Clerk gyp", {165, 76, 299, 87}},
                    PlacedText{"row_time_stamp", 7, 0, 5, 465, 76, "9:5:7|3/3/2004", {465, 69, 604, 87}},
                    PlacedText{"row_widest_time_stamp", 7, 0, 5, 465, 76, "23:59:59|31/12/2099", {465, 69, 604, 87}},
                    PlacedText{"exit_hint", 6, 0, 1, 218, 429, kExitHint, {218, 429, 457, 456}},
                    PlacedText{"credits_shadow", 3, 0, 1, 149, 457, kCredits, {149, 457, 630, 478}},
                    PlacedText{"credits_face", 3, 0, 1, 153, 457, kCredits, {149, 457, 630, 478}},
                    PlacedText{"row_marker_upper", 7, 1, 3, 624, 74, "<", {607, 71, 630, 85}},
                    PlacedText{"row_marker_lower", 7, 1, 3, 624, 77, "<", {607, 71, 630, 85}}),
    [](const testing::TestParamInfo<PlacedText>& info) { return std::string(info.param.what); });

// Both the source of the altered copies and the folder for drawing with the genuine fonts. The
// tests that use it need the fonts installed there.
constexpr const char* kHersheyDir = "/usr/share/hershey-fonts";

// A folder of copies of the system's .jhf files, each line passed through
// `rewrite`; removed again at the end of the test.
class FontCopies {
 public:
  // Clears leftovers of an earlier run first, so two live objects must not share a name. getline
  // strips the line end, so rewrite has to put back any it wants; returning an empty string gives
  // a file that exists but has no content.
  FontCopies(const char* name, std::string (*rewrite)(const std::string& line))
      : dir_(std::filesystem::temp_directory_path() / name) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const auto& entry : std::filesystem::directory_iterator(kHersheyDir)) {
      if (entry.path().extension() != ".jhf") continue;
      std::ifstream in(entry.path());
      std::ofstream out(dir_ / entry.path().filename());
      std::string line;
      while (std::getline(in, line)) out << rewrite(line);
    }
  }
  ~FontCopies() { std::filesystem::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }

 private:
  std::filesystem::path dir_;
};

// Draws `text` in every stroked font, both directions, into one frame.
std::vector<uint8_t> draw_all_stroked_fonts(const std::string& hershey_dir, const char* text) {
  // The font folders are set after the reset and before initgraph. Every call starts from a
  // cleared frame, so two results can be compared byte for byte.
  gfx::reset();
  gfx::set_font_dirs("/usr/share/consolefonts", hershey_dir);
  int driver = 0, mode = 0;
  initgraph(&driver, &mode, " ");
  setcolor(15);
  // Each row is font, direction, charsize. Text that is clipped or overlaps does no harm, as it
  // does so alike in both frames compared.
  const int styles[][3] = {{3, 0, 4}, {3, 0, 1}, {6, 0, 1}, {7, 0, 5}, {7, 1, 3}, {6, 1, 2}};
  int y = 10;
  for (const auto& style : styles) {
    settextstyle(style[0], style[1], style[2]);
    outtextxy(style[1] == 1 ? 600 : 10, y, text);
    y += 60;
  }
  return snapshot();
}

// Long glyphs may continue on the next line of a .jhf file.
TEST_F(Graphics, StrokedFontsReadGlyphsWrappedOverLines) {
  const FontCopies wrapped("zavorin_graphics_wrapped_fonts", [](const std::string& line) {
    std::string out;
    // Cuts each line into pieces of at most 36 characters: a line of 100 becomes 36, 36 and 28. An
    // empty line produces nothing.
    for (size_t at = 0; at < line.size(); at += 36) out += line.substr(at, 36) + "\n";
    return out;
  });
  const char* text = "Jaggery Supply @ 23:59:59|31/12/2099 {~}";
  const std::vector<uint8_t> original = draw_all_stroked_fonts(kHersheyDir, text);
  // Shows that there is a substantial drawing to compare, since two blank frames would also be
  // equal. It has to come before the second drawing, which resets the frame.
  EXPECT_GT(count_colour(15), 1000);
  EXPECT_EQ(draw_all_stroked_fonts(wrapped.dir(), text), original);
}

// A stroked font that cannot be loaded draws font 0 at charsize 1.
TEST_F(Graphics, UnloadableStrokedFontFallsBackToFont0) {
  const FontCopies broken("zavorin_graphics_broken_fonts", [](const std::string& line) {
    return line.substr(0, 20) + "\n";  // every glyph cut short
  });
  const FontCopies empty("zavorin_graphics_empty_fonts",
                         [](const std::string&) { return std::string(); });
  // Lies inside the folder of broken copies but is never created, so opening anything in it fails.
  const std::string missing = broken.dir() + "/missing";
  struct Case {
    std::string hershey_dir;
    int font, direction;
  };
  // The last case has a good folder but asks for font 2, so the fallback must also cover a font
  // number that has no stroked font to load.
  const Case cases[] = {{missing, 7, 0},        {missing, 3, 1},  {broken.dir(), 6, 0},
                        {broken.dir(), 7, 1},   {empty.dir(), 3, 0}, {kHersheyDir, 2, 0}};
  for (const Case& c : cases) {
    gfx::reset();
    open();
    setcolor(15);
    // The expected picture keeps the case's direction. The charsize 5 asked for below must be
    // dropped along with the font.
    settextstyle(0, c.direction, 1);
    outtextxy(300, 200, "Staff 17");
    const auto font0 = snapshot();

    gfx::reset();
    gfx::set_font_dirs("/usr/share/consolefonts", c.hershey_dir);
    open();
    setcolor(15);
    settextstyle(c.font, c.direction, 5);
    outtextxy(300, 200, "Staff 17");
    EXPECT_EQ(snapshot(), font0) << c.hershey_dir << " font " << c.font;
    // Two blank frames would pass the comparison above, so this makes sure the fallback really
    // drew something.
    EXPECT_GT(count_colour(15), 0);
  }
}

TEST_F(Graphics, MissingConsoleFontDrawsNoText) {
  gfx::set_font_dirs("/nonexistent", "/nonexistent");
  open();
  setcolor(15);
  settextstyle(0, 0, 1);
  outtextxy(10, 10, "ABOUT");
  // Font 7 cannot load either, and the font 0 it falls back to is missing too. The result is no
  // text, not an exit.
  settextstyle(7, 0, 5);
  outtextxy(10, 30, "ABOUT");
  EXPECT_EQ(count_colour(15), 0);
}

// Every drawing call on a surface that is not open ends the program.
TEST_F(Graphics, DrawingWithoutADisplayEndsWithStatus255) {
  struct Case {
    const char* what;
    void (*draw)();
  };
  const Case calls[] = {
      {"clearviewport", [] { clearviewport(); }},
      {"bar", [] { bar(0, 0, 10, 10); }},
      {"rectangle", [] { rectangle(0, 0, 10, 10); }},
      {"line", [] { line(0, 0, 10, 10); }},
      {"outtextxy", [] { outtextxy(0, 0, "ZAVORIN"); }},
  };
  // initgraph will still look successful, so open() passes and the refusal must be remembered
  // until something is drawn.
  host_.display_opens = false;
  host_.failure_reason = "no X server on :0";
  for (const Case& c : calls) {
    gfx::reset();
    open();
    // Starts after open(), so the message has to come from the drawing call. ExitCalled is caught
    // before the capture is read, which also ends it; googletest does not allow a second capture
    // while one is running.
    testing::internal::CaptureStderr();
    // Stays -1 if the drawing call returns normally, which tells a missing exit from an exit with
    // some status.
    int status = -1;
    try {
      c.draw();
    } catch (const ExitCalled& e) {
      status = e.status;
    }
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 255) << c.what;
    EXPECT_EQ(message,
              "BGI Error: Graphics not initialized (use 'initgraph')\n"
              "kadrun: display: no X server on :0\n")
        << c.what;
    // Nothing may be drawn before the exit, so the frame is still entirely colour 0.
    EXPECT_EQ(count_colour(0), 640 * 480) << c.what;
  }
}

TEST_F(Graphics, DrawingAfterClosegraphOrBeforeInitgraphEndsTheProgram) {
  for (bool opened_first : {false, true}) {
    gfx::reset();
    if (opened_first) {
      open();
      closegraph();
    }
    testing::internal::CaptureStderr();
    int status = -1;
    try {
      bar(0, 0, 1, 1);
    } catch (const ExitCalled& e) {
      status = e.status;
    }
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 255);
    // rfind with position 0 tests for a prefix. The reason after it is left open here, because no
    // display gave one.
    EXPECT_EQ(message.rfind("BGI Error: Graphics not initialized (use 'initgraph')\nkadrun: display: ", 0), 0u)
        << message;
  }
}

// Returns the pixels row by row as 0xRRGGBB. On any failure the result is empty and width and
// height are untouched, so callers start them at 0 and assert the size before indexing.
std::vector<uint32_t> read_png_rgb(const std::string& path, int* width, int* height) {
  std::vector<uint32_t> pixels;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return pixels;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_stdio(&image, file) != 0) {
    // Has to be set between the two read calls: PNG_IMAGE_SIZE depends on it, and libpng converts
    // whatever the file holds to these three bytes per pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0) {
      *width = static_cast<int>(image.width);
      *height = static_cast<int>(image.height);
      for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        // Bytes AA, 55, 00 become 0xAA5500.
        pixels.push_back(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
      }
    }
  }
  // Frees what the read began with if it was not finished; after a finished read it has nothing
  // left to do. The file was opened here, so it is closed here as well.
  png_image_free(&image);
  std::fclose(file);
  return pixels;
}

TEST_F(Graphics, WritePngSavesTheFrameInThePaletteColours) {
  open();
  for (int colour = 0; colour < 16; ++colour) {
    setfillstyle(1, colour);
    // Sixteen bars of 40 pixels fill the width exactly; colour 15 covers x 600 to 639.
    bar(colour * 40, 0, colour * 40 + 39, 479);
  }
  const std::string path =
      (std::filesystem::temp_directory_path() / "zavorin_graphics_test.png").string();
  std::string reason;
  ASSERT_TRUE(gfx::write_png(path, &reason)) << reason;
  int width = 0, height = 0;
  const std::vector<uint32_t> pixels = read_png_rgb(path, &width, &height);
  // Removed before the assertions, so that a failing one does not leave the file behind.
  std::remove(path.c_str());
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 480);
  const uint32_t expected[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                 0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
  for (int colour = 0; colour < 16; ++colour) {
    // Looks at the middle of the bar in the bottom row, then at its left edge in the top row. For
    // colour 3 these are (140, 479) and (120, 0), so swapped rows or shifted columns would show.
    EXPECT_EQ(pixels[479 * 640 + colour * 40 + 20], expected[colour]) << colour;
    EXPECT_EQ(pixels[colour * 40], expected[colour]) << colour;
  }
}

// The icon is the frame's top left square; a part the frame does not have
// is refused and leaves no file.
TEST_F(Graphics, WritePngOfThePartTheIconIs) {
  open();
  setfillstyle(1, 4);
  bar(0, 0, 639, 479);
  setfillstyle(1, 14);
  // Marks the last pixel of the 48 by 48 part. It must come out at index 47 * 48 + 47 = 2303,
  // which fails if the part is cut one short or its rows are taken with the wrong width.
  bar(47, 47, 47, 47);
  const std::string path = (std::filesystem::temp_directory_path() / "zavorin_graphics_part.png").string();
  std::string reason;
  ASSERT_TRUE(gfx::write_png(path, &reason, 48, 48)) << reason;
  int width = 0, height = 0;
  const std::vector<uint32_t> pixels = read_png_rgb(path, &width, &height);
  // Needed for the checks below as well: they expect no file at this same path after a refusal.
  std::remove(path.c_str());
  ASSERT_EQ(width, 48);
  ASSERT_EQ(height, 48);
  EXPECT_EQ(pixels[0], 0xAA0000u);
  EXPECT_EQ(pixels[47 * 48 + 47], 0xFFFF55u);
  // A width of zero, a height one above 480 and a width one above 640.
  for (const auto& [w, h] : {std::pair{0, 48}, std::pair{48, 481}, std::pair{641, 1}}) {
    EXPECT_FALSE(gfx::write_png(path, &reason, w, h)) << w << "x" << h;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// The surface is never opened here, yet the reason must name the path, so a failed save can be
// traced to its file.
TEST_F(Graphics, WritePngReportsAnUnwritablePath) {
  std::string reason;
  EXPECT_FALSE(gfx::write_png("/nonexistent/dir/shot.png", &reason));
  EXPECT_NE(reason.find("/nonexistent/dir/shot.png"), std::string::npos) << reason;
}

}  // namespace

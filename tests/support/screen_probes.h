// What the tests look for on the station's frame: the palette's colours by
// name, pixel counts in a box, and one probe per screen that tells whether
// it is shown.  Every coordinate here is the test's own, written down from
// the screens as they look, not taken from the code that draws them.
#pragma once

#include <algorithm>

#include "graphics/graphics.h"
#include "host/keys.h"
#include "screens/table.h"

#include <cstdint>
#include <vector>

namespace testing_host {

using namespace keys;  // the key codes a test types

inline constexpr int kBlack = 0, kBlue = 1, kRed = 4, kLightGrey = 7, kDarkGrey = 8, kLightBlue = 9,
                     kLightGreen = 10, kYellow = 14, kWhite = 15;

inline int px(int x, int y) { return gfx::pixel(x, y); }
// How many pixels of `colour` lie in the inclusive box.
int count_colour(int left, int top, int right, int bottom, int colour);
// How many pixels in the box differ from `colour`.
int count_not(int left, int top, int right, int bottom, int colour);

// The header band of the employee table.
inline bool table_header_shown() { return px(6, 44) == kWhite && px(30, 46) == kLightGrey; }
// A pixel of the About box's panel, and its blue inside.
inline bool about_box_shown() {
  return px(164, 159) == kLightGrey && px(474, 159) == kLightGrey && px(200, 200) == kBlue;
}
// The Add/Delete panel's divider and its ADD button.
inline bool panel_shown() { return px(319, 200) == kDarkGrey && px(125, 82) == kLightGrey; }
// The whole frame, to compare before and after.
inline std::vector<uint8_t> snapshot() {
  return std::vector<uint8_t>(gfx::frame(), gfx::frame() + gfx::kWidth * gfx::kHeight);
}
// The notice line at the foot of the work area: its pixels of text, and
// the whole frame without it.
inline constexpr int kLightRed = 12;
inline constexpr int kNoticeTop = 419, kNoticeBottom = 426;
inline int notice_pixels() { return count_colour(4, kNoticeTop, 635, kNoticeBottom, kLightRed); }
inline std::vector<uint8_t> snapshot_without_notice() {
  std::vector<uint8_t> frame = snapshot();
  for (int y = kNoticeTop; y <= kNoticeBottom; ++y)
    std::fill(frame.begin() + y * gfx::kWidth + 4, frame.begin() + y * gfx::kWidth + gfx::kWidth - 4, uint8_t{0});
  return frame;
}
// Row k of the employee table: its left-half face, and its right-half cells.
inline bool row_drawn(int k) { return px(30, ycord[k] + 2) == kLightGrey; }
inline bool right_cells_painted(int k) { return px(310, ycord[k] + 2) == kLightGrey && px(460, ycord[k] + 2) == kLightGrey; }
// The log viewer's frame and its blue panel.
inline bool viewer_shown() { return px(22, 52) == kLightGrey && px(30, 60) == kBlue; }

}  // namespace testing_host

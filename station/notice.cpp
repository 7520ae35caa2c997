#include "station/notice.h"

#include <array>
#include <cstdint>

#include "graphics/graphics.h"

namespace {

constexpr int kTopics = static_cast<int>(NoticeTopic::count);
constexpr int kColour = 12;  // light red on the work area's black
constexpr int kCellWidth = 8;

struct Notices {
  std::array<std::string, kTopics> text;
  std::array<uint64_t, kTopics> set_at{};  // 0: not set
  uint64_t clock = 0;
  std::string shown;
  bool drawn = true;  // the line is black at start, as an empty notice
};
Notices g;

void choose_shown() {
  int newest = -1;
  for (int i = 0; i < kTopics; ++i)
    if (g.set_at[i] != 0 && (newest < 0 || g.set_at[i] > g.set_at[newest])) newest = i;
  const std::string next = newest < 0 ? std::string() : g.text[newest];
  if (next != g.shown) {
    g.shown = next;
    g.drawn = false;
  }
}

}  // namespace

void set_notice(NoticeTopic topic, const std::string& text) {
  const int i = static_cast<int>(topic);
  if (text == g.text[i] && (g.set_at[i] != 0) == !text.empty()) return;
  g.text[i] = text;
  g.set_at[i] = text.empty() ? 0 : ++g.clock;
  choose_shown();
}

void draw_notice(bool force) {
  if (g.drawn && !force) return;
  g.drawn = true;
  if (g.shown.empty() && force) return;  // a cleared work area is black already
  const int maxx = getmaxx(), maxy = getmaxy();
  const int top = maxy - 60, left = 8;
  const int colour = getcolor();
  setfillstyle(1, 0);
  bar(4, top, maxx - 4, maxy - 53);
  if (!g.shown.empty()) {
    const std::size_t cells = static_cast<std::size_t>((maxx - 4 - left) / kCellWidth);
    const std::string text = g.shown.size() <= cells ? g.shown : g.shown.substr(0, cells - 3) + "...";
    setcolor(kColour);
    settextstyle(0, 0, 1);
    outtextxy(left, top, text.c_str());
  }
  setcolor(colour);
}

void reset_notices() { g = Notices{}; }

#include "station/notice.h"

#include "graphics/graphics.h"
#include "station/station_state.h"

namespace {

constexpr int kTopics = Notices::kTopics;
constexpr int kColour = 12;  // light red on the work area's black
constexpr int kCellWidth = 8;

Notices& notices() { return station_state().notices; }

void choose_shown() {
  Notices& n = notices();
  int newest = -1;
  for (int i = 0; i < kTopics; ++i)
    if (n.set_at[i] != 0 && (newest < 0 || n.set_at[i] > n.set_at[newest])) newest = i;
  const std::string next = newest < 0 ? std::string() : n.text[newest];
  if (next != n.shown) {
    n.shown = next;
    n.drawn = false;
  }
}

}  // namespace

void set_notice(NoticeTopic topic, const std::string& text) {
  Notices& n = notices();
  const int i = static_cast<int>(topic);
  if (text == n.text[i] && (n.set_at[i] != 0) == !text.empty()) return;
  n.text[i] = text;
  n.set_at[i] = text.empty() ? 0 : ++n.clock;
  choose_shown();
}

void draw_notice(bool force) {
  Notices& n = notices();
  if (n.drawn && !force) return;
  n.drawn = true;
  if (n.shown.empty() && force) return;  // a cleared work area is black already
  const int maxx = getmaxx(), maxy = getmaxy();
  const int top = maxy - 60, left = 8;
  const int colour = getcolor();
  setfillstyle(1, 0);
  bar(4, top, maxx - 4, maxy - 53);
  if (!n.shown.empty()) {
    const std::size_t cells = static_cast<std::size_t>((maxx - 4 - left) / kCellWidth);
    const std::string text = n.shown.size() <= cells ? n.shown : n.shown.substr(0, cells - 3) + "...";
    setcolor(kColour);
    settextstyle(0, 0, 1);
    outtextxy(left, top, text.c_str());
  }
  setcolor(colour);
}

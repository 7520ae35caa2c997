#include <cstring>

#include "graphics/graphics.h"
#include "host/host.h"
#include "host/keys.h"
#include "panel/panel.h"

char str[20];

namespace {
using keys::kBackspace;
using keys::kEnter;
constexpr int max_char = static_cast<int>(sizeof str) - 1;
constexpr unsigned kBeepHz = 1000, kBeepMs = 150;
}  // namespace

void reset_text_entry() { std::memset(str, 0, sizeof str); }

int beep() {
  sound(kBeepHz);
  delay(kBeepMs);
  nosound();
  return 0;
}

int getgraphtext(int cur_x, int cur_y) {
  char blank[sizeof str];
  int size = 0;
  std::memset(str, 0, sizeof str);
  int ch = getch();
  while (ch != kEnter) {
    if (ch == kBackspace) {
      if (size == 0) {
        beep();
      } else {
        setcolor(0);
        std::memset(blank, 219, static_cast<size_t>(size));
        blank[size] = '\0';
        outtextxy(cur_x, cur_y, blank);
        setcolor(14);
        --size;
        str[size] = '\0';
        outtextxy(cur_x, cur_y, str);
      }
    } else if (size == max_char) {
      beep();
    } else {
      ++size;
      setcolor(0);
      std::memset(blank, 219, static_cast<size_t>(size));
      blank[size] = '\0';
      outtextxy(cur_x, cur_y, blank);
      str[size - 1] = static_cast<char>(ch);
      setcolor(14);
      str[size] = '\0';
      outtextxy(cur_x, cur_y, str);
    }
    ch = getch();
  }
  return 0;
}

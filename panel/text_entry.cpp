/*
 * Edits text directly in the shared field, redrawing the whole entry after each accepted key, so
 * entered_text() returns what is on screen until the next entry clears it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graphics/graphics.h"
#include "host/host.h"
#include "host/keys.h"
#include "panel/panel.h"

namespace {
using keys::kBackspace;
using keys::kEnter;
constexpr int max_char = static_cast<int>(sizeof EntryField::str) - 1;
constexpr unsigned kBeepHz = 1000, kBeepMs = 150;

EntryField* g_entry = nullptr;

// The station's field; none handed over is a programming error.
EntryField& entry() {
  if (g_entry == nullptr) {
    std::fputs("text entry used before use_text_entry()\n", stderr);
    std::abort();
  }
  return *g_entry;
}
}  // namespace

void use_text_entry(EntryField* entry) { g_entry = entry; }

const char* entered_text() { return entry().str; }

int beep() {
  sound(kBeepHz);
  delay(kBeepMs);
  nosound();
  return 0;
}

int getgraphtext(int cur_x, int cur_y) {
  // A reference to the array, not a pointer, keeps sizeof at 20 for the clearing and for `blank`.
  char (&str)[sizeof EntryField::str] = entry().str;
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
        // Blanked at the old length, before the decrement: deleting from "AB" covers two cells,
        // then redraws "A".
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
      // Counted first so that the blanking includes the new cell; at most 19 here, which leaves
      // room for the NUL.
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

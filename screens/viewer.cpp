#include "screens/viewer.h"

#include <cstdio>

#include "graphics/graphics.h"
#include "host/keys.h"
#include "mouse/rascal.h"
#include "files/files.h"
#include "host/host.h"
#include "register/register_file.h"
#include "screens/com_emp.h"

Button viewer_close_button() {
  const int rex = getmaxx() / 2, rey = getmaxy() / 2;
  Button close{rex - 30, rey + 150, rex + 30, rey + 170, rex - 18, rex - 10, "CLOSE", keys::kCtrlL};
  close.hit_inset = 1;
  return close;
}

int view(const char* strec) {
  char buffer[100];
  int i = 0, z = 0, rx = 0, ry = 90;
  hrascal();
  setfillstyle(1, 7);
  bar(20, 50, 625, 420);
  setcolor(15);
  rectangle(20, 50, 625, 420);
  setfillstyle(1, 1);
  bar(25, 55, 620, 415);
  setcolor(8);
  rectangle(25, 55, 620, 415);
  settextstyle(0, 0, 0);
  setcolor(4);
  outtextxy(50, 70, "    St.No       Emp.Name    Bay        Status        Date / Time");
  viewer_close_button().draw_raised();

  // Only a regular file is listed: a link, FIFO or device reads as no log.
  std::FILE* frec = is_plain_log_name(strec) ? files::open_for_reading(host::station_dir(), strec, nullptr) : nullptr;
  if (frec == nullptr) {
    outtextxy(90, ry, kNoSuchLog);
    return 0;
  }
  int ch;
  while ((ch = std::fgetc(frec)) != EOF) {
    if (ch == 26) break;   // a DOS end-of-file mark ends the log
    if (ch == '\r') continue;
    if (ch == ' ') {
      buffer[i] = '\0';
      if (z == 5) {
        ry += 15;
        rx = 0;
        z = 0;
        if (ry > getmaxy()) break;  // every later row lies below the screen
      }
      rx += 90;
      outtextxy(rx, ry, buffer);
      i = 0;
      ++z;
    }
    // A field longer than the buffer is cut at its capacity.
    if (i < static_cast<int>(sizeof buffer) - 1) buffer[i++] = static_cast<char>(ch);
  }
  std::fclose(frec);
  return 0;
}

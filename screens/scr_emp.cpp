#include "screens/scr_emp.h"

#include "graphics/graphics.h"
#include "host/keys.h"
#include "screens/com_emp.h"
#include "version/version.h"

namespace {
constexpr const char* kVersionNotice = "Version " ZAVORIN_VERSION " for Linux";
}  // namespace

MainButtons main_buttons() {
  const int maxx = getmaxx(), maxy = getmaxy();
  const int top = maxy - 47, bottom = maxy - 27;
  MainButtons b{
      {maxx - 80, top, maxx - 20, bottom, maxx - 68, maxx - 68, "EXIT", keys::kEsc},
      {20, top, 80, bottom, 32, 32, "ABOUT", keys::kCtrlA},
      {maxx - 180, top, maxx - 120, bottom, maxx - 177, maxx - 169, "ADD/DEL", keys::kCtrlD},
      {120, top, 180, bottom, 132, 132, "VIEW", keys::kCtrlV},
  };
  // Raised again, the accent starts at maxx - 168 instead of maxx - 169.
  b.adddel.reraised_accent_shift = 1;
  return b;
}

Button about_close_button() {
  const int halfx = getmaxx() / 2, halfy = getmaxy() / 2;
  Button close{halfx - 30, halfy + 130, halfx + 30, halfy + 150, halfx - 18, halfx - 10, "CLOSE", keys::kCtrlL};
  close.hit_inset = 1;
  return close;
}

int mainscreen() {
  const int maxx = getmaxx(), maxy = getmaxy();
  const int halfx = maxx / 2;
  setfillstyle(1, 9);
  bar(0, 0, maxx, maxy);
  setfillstyle(1, 0);
  bar(3, 40, maxx - 3, maxy - 52);
  setcolor(15);
  rectangle(0, 0, maxx, maxy);
  rectangle(3, 40, maxx - 3, maxy - 52);
  setcolor(8);
  rectangle(2, 39, maxx - 2, maxy - 51);
  setfillstyle(0, 1);  // pattern 0 fills black whatever the colour
  bar(3, maxy - 52, maxx - 3, maxy - 22);
  setcolor(8);
  rectangle(2, maxy - 51, maxx - 2, maxy - 21);
  setcolor(15);
  rectangle(3, maxy - 52, maxx - 3, maxy - 22);
  TITLE(halfx - 220, 2, 3, 4, 15, 0, kTitle);
  TITLE(halfx - 170, maxy - 22, 3, 1, 15, 0, kCredits);
  const MainButtons buttons = main_buttons();
  // The buttons lie on the status strip, so they must follow its fill.
  for (const Button* b : {&buttons.exit, &buttons.about, &buttons.adddel, &buttons.view}) b->draw_raised();
  setcolor(15);
  settextstyle(6, 0, 1);
  outtextxy(218, maxy - 50, kExitHint);
  return 0;
}

int showscreen() {
  const int halfx = getmaxx() / 2, halfy = getmaxy() / 2;
  setfillstyle(1, 7);
  bar(halfx - 155, halfy - 80, halfx + 155, halfy + 80);
  setfillstyle(1, 1);
  // Five pixels smaller on each side than the grey panel, which remains as a frame.
  bar(halfx - 150, halfy - 75, halfx + 150, halfy + 75);
  setcolor(8);
  rectangle(halfx - 150, halfy - 75, halfx + 150, halfy + 75);
  setcolor(7);
  settextstyle(0, 0, 0);
  outtextxy(halfx - 115, halfy - 60, "THIS IS AN");
  outtextxy(halfx - 125, halfy - 30, "    ZAVORIN");
  outtextxy(halfx - 125, halfy, kVersionNotice);
  // Six lines on each side run from the panel's lower corners to the edges of CLOSE, ending at
  // halfy + 130 to halfy + 150, the button's full height.
  for (int i = 0; i <= 5; ++i) {
    setcolor(15);
    line(halfx - 155, halfy + 80, halfx - 30, halfy + 130 + 4 * i);
    line(halfx + 155, halfy + 80, halfx + 30, halfy + 130 + 4 * i);
  }
  about_close_button().draw_raised();
  return 0;
}

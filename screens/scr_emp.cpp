#include "screens/scr_emp.h"

#include "graphics/graphics.h"
#include "screens/com_emp.h"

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
  TITLE(halfx - 220, 2, 3, 4, 15, 0, "ZAVORIN");
  TITLE(halfx - 170, maxy - 22, 3, 1, 15, 0, kCredits);
  normal(maxx - 80, maxy - 47, maxx - 20, maxy - 27, maxx - 68, maxx - 68, "EXIT");
  normal(20, maxy - 47, 80, maxy - 27, 32, 32, "ABOUT");
  normal(maxx - 180, maxy - 47, maxx - 120, maxy - 27, maxx - 177, maxx - 169, "ADD/DEL");
  normal(120, maxy - 47, 180, maxy - 27, 132, 132, "VIEW");
  setcolor(15);
  settextstyle(6, 0, 1);
  outtextxy(218, maxy - 50, "Press ESC or EXIT To Close");
  return 0;
}

int showscreen() {
  const int halfx = getmaxx() / 2, halfy = getmaxy() / 2;
  setfillstyle(1, 7);
  bar(halfx - 155, halfy - 80, halfx + 155, halfy + 80);
  setfillstyle(1, 1);
  bar(halfx - 150, halfy - 75, halfx + 150, halfy + 75);
  setcolor(8);
  rectangle(halfx - 150, halfy - 75, halfx + 150, halfy + 75);
  setcolor(7);
  settextstyle(0, 0, 0);
  outtextxy(halfx - 115, halfy - 60, "THIS IS AN");
  outtextxy(halfx - 125, halfy - 30, "    ZAVORIN");
  outtextxy(halfx - 125, halfy, kVersionNotice);
  for (int i = 0; i <= 5; ++i) {
    setcolor(15);
    line(halfx - 155, halfy + 80, halfx - 30, halfy + 130 + 4 * i);
    line(halfx + 155, halfy + 80, halfx + 30, halfy + 130 + 4 * i);
  }
  normal(halfx - 30, halfy + 130, halfx + 30, halfy + 150, halfx - 18, halfx - 10, "CLOSE");
  return 0;
}

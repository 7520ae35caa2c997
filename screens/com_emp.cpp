/*
 * Paints bevelled buttons, shadowed captions and table rows with BGI-style calls. Colour, fill and
 * text style are state shared by all drawing, so each painter sets what it needs first. Later
 * shapes cover earlier ones, which makes the order of the calls part of the look.
 */
#include "screens/com_emp.h"

#include "graphics/graphics.h"
#include "screens/table.h"

int normal(int left, int top, int right, int bottom, int tx, int ln, const char* bname) {
  setcolor(8);
  rectangle(left, top, right + 1, bottom + 1);
  setcolor(15);
  rectangle(left - 1, top - 1, right, bottom);
  setfillstyle(1, 7);
  // The fill comes after both outlines: it hides their inner edges, leaving white at left - 1 and
  // top - 1 and grey at right + 1 and bottom + 1.
  bar(left, top, right, bottom);
  setcolor(0);
  line(ln, top + 15, ln + 6, top + 15);
  settextstyle(0, 0, 0);
  outtextxy(tx, top + 7, bname);
  return 0;
}

int clicked(int left, int top, int right, int bottom, int tx, const char* bname) {
  setcolor(8);
  rectangle(left - 1, top - 1, right, bottom);
  setcolor(15);
  rectangle(left, top, right + 1, bottom + 1);
  setfillstyle(1, 7);
  bar(left, top, right, bottom);
  setcolor(0);
  settextstyle(0, 0, 0);
  outtextxy(tx + 1, top + 8, bname);
  // Placed from the left edge, not passed in: one pixel right and down of a raised accent at left
  // + 12.
  line(left + 13, top + 16, left + 19, top + 16);
  return 0;
}

int click(int left, int top, int right, int bottom, int tx, const char* bname) {
  setcolor(8);
  rectangle(left - 1, top - 1, right, bottom);
  setfillstyle(1, 7);
  bar(left, top, right, bottom);
  setcolor(0);
  settextstyle(0, 0, 0);
  outtextxy(tx + 1, top + 8, bname);
  return 0;
}

int TITLE(int x1, int y1, int font, int size, int C0, int C1, const char* bname) {
  settextstyle(font, 0, size);
  setcolor(C1);
  outtextxy(x1, y1, bname);
  setcolor(C0);
  outtextxy(x1 + 4, y1, bname);
  return 0;
}

int ACCBAR(const int* boxx, const int* boxy, int co, int fc, int bc,
           const char* const* bname, int sel) {
  // Only rows 1..16 have a place on the screen, and only columns 0..5 exist.
  if (co < 1 || co > kTableRows || sel < 0 || sel > 3) return 0;
  const int y = boxy[co];
  for (int ai = sel; ai <= sel + 2; ++ai) {
    setfillstyle(1, bc);
    bar(boxx[ai], y, boxx[ai + 1], y + 20);
    setcolor(fc);
    settextstyle(7, 0, 5);
    outtextxy(boxx[ai] + 15, y + 8, bname[ai] != nullptr ? bname[ai] : "");
  }
  // The fills above cover the shared cell edges, so the borders are drawn after them.
  for (int ai = 0; ai <= 5; ++ai) {
    setcolor(15);
    rectangle(boxx[ai], y, boxx[ai + 1], y + 20);
  }
  setfillstyle(1, 7);
  bar(605, y + 1, 632, y + 19);
  setcolor(8);
  rectangle(605, y + 1, 632, y + 19);
  setcolor(15);
  rectangle(606, y + 2, 631, y + 18);
  setcolor(0);
  settextstyle(7, 1, 3);
  outtextxy(624, y + 6, "<");
  outtextxy(624, y + 9, "<");
  return 0;
}

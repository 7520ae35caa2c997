#include "screens/table.h"

#include <cstdio>

#include "graphics/graphics.h"
#include "register/register_file.h"
#include "screens/com_emp.h"

const int xcord[7] = {6, 60, 150, 300, 375, 450, 633};
const int ycord[kRowSlots] = {44,  68,  90,  112, 134, 156, 178, 200, 222,
                              244, 266, 288, 310, 332, 354, 376, 398};

void clear_work_area() {
  setfillstyle(1, 0);
  // Stops one pixel inside the white frame that mainscreen() draws at 3, 40, so the frame
  // survives.
  bar(4, 41, getmaxx() - 4, getmaxy() - 53);
}

int getdata() {
  // The register read afresh; the intake looks frames up in what was read
  // here, so an event lands in the row this refresh gave its employee.
  kept_register().reload(nullptr);
  int k = 0;
  char no[6];
  for (const logging& t : kept_register().records()) {
    ++k;
    if (k > kTableRows) break;  // rows past the 16th have no place on screen
    std::snprintf(no, sizeof no, "%d", k);
    const char* acdet[6] = {no, t.stno, t.name, nullptr, nullptr, nullptr};
    ACCBAR(xcord, ycord, k, 0, 7, acdet, 0);
  }
  return 0;
}

const char* const kTableHeadings[6] = {"S.No", "Staff No", "Employee Name", "Bay", "status", " Date / Time"};

void refresh_table(const char* const* ati) {
  clear_work_area();
  setfillstyle(1, 7);
  bar(xcord[0], ycord[0], xcord[6], ycord[0] + 20);
  for (int i = 0; i <= 5; ++i) {
    setcolor(15);
    rectangle(xcord[i], ycord[0], xcord[i + 1], ycord[0] + 20);
    setcolor(1);
    settextstyle(7, 0, 5);
    outtextxy(xcord[i] + 15, ycord[0] + 8, ati[i]);
  }
  getdata();
}

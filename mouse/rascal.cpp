/*
 * Each routine loads a function number into the shared input block, runs driver(), and takes
 * results from the output block. Both blocks belong to the caller of use_registers(), so they must
 * outlive the mouse calls.
 */
#include "mouse/rascal.h"

#include <cstdio>
#include <cstdlib>

namespace {

rascal::Registers* g_registers = nullptr;

// The station's register blocks; none handed over is a programming error.
rascal::Registers& registers() {
  if (g_registers == nullptr) {
    std::fputs("mouse routine called before rascal::use_registers()\n", stderr);
    std::abort();
  }
  return *g_registers;
}

void driver() {
  rascal::Registers& r = registers();
  host::console().mouse_call(r.i, &r.o);
}

}  // namespace

void rascal::use_registers(Registers* registers) { g_registers = registers; }

int initrascal() {
  auto& [i, o] = registers();
  i.ax = 0;
  driver();
  // The 16-bit register is read as signed, so 0xFFFF comes back as -1.
  return static_cast<int16_t>(o.ax);
}

int srascal() {
  host::Regs& i = registers().i;
  i.ax = 1;
  driver();
  return 0;
}

int hrascal() {
  host::Regs& i = registers().i;
  i.ax = 2;
  driver();
  return 0;
}

int grascal(int* button, int* x, int* y) {
  auto& [i, o] = registers();
  i.ax = 3;
  driver();
  *button = static_cast<int16_t>(o.bx);
  *x = static_cast<int16_t>(o.cx);
  *y = static_cast<int16_t>(o.dx);
  return 0;
}

int travellimitrascal(int x1, int y1, int x2, int y2) {
  host::Regs& i = registers().i;
  // Function 7 limits horizontal travel and 8 vertical, so the corners are regrouped as x1, x2 and
  // then y1, y2.
  i.ax = 7;
  i.cx = static_cast<uint16_t>(x1);
  i.dx = static_cast<uint16_t>(x2);
  driver();
  i.ax = 8;
  i.cx = static_cast<uint16_t>(y1);
  i.dx = static_cast<uint16_t>(y2);
  driver();
  return 0;
}

bool chosen(const HitBox& box, int key, int button, int x, int y, int c) {
  const bool inside = x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
  // Other buttons may be down too: 3 & 1 is 1. A matching key counts wherever the pointer is.
  return ((button & 1) == 1 && inside) || c == key;
}

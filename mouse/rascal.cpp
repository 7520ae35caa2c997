/*
 * Each mouse routine loads a function number into AX of the shared block i, has the console run
 * the call, and reads any answer from the shared block o. Because the blocks are shared, results
 * must be taken from o before the next call.
 */
#include "mouse/rascal.h"

namespace rascal {
host::Regs i;
host::Regs o;
void reset_state() { i = host::Regs{}; o = host::Regs{}; }
}  // namespace rascal

using rascal::i;
using rascal::o;

namespace {
void driver() { host::console().mouse_call(i, &o); }
}  // namespace

int initrascal() {
  i.ax = 0;
  driver();
  // The signed cast turns an AX of 0xFFFF into -1, not 65535.
  return static_cast<int16_t>(o.ax);
}

int srascal() {
  i.ax = 1;
  driver();
  return 0;
}

int hrascal() {
  i.ax = 2;
  driver();
  return 0;
}

int grascal(int* button, int* x, int* y) {
  i.ax = 3;
  driver();
  *button = static_cast<int16_t>(o.bx);
  *x = static_cast<int16_t>(o.cx);
  *y = static_cast<int16_t>(o.dx);
  return 0;
}

// Function 7 takes the horizontal pair and function 8 the vertical one, so the corner arguments
// are regrouped.
int travellimitrascal(int x1, int y1, int x2, int y2) {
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
  return ((button & 1) == 1 && inside) || c == key;
}

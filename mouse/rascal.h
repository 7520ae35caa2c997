// Thin routines over the mouse driver (the int 0x33 functions).  Every
// use of the mouse in the station goes through these five.
#pragma once

#include "host/host.h"

namespace rascal {
// The driver call's input and output register blocks, kept from call to
// call: a routine writes only the inputs its function reads; the rest keep
// earlier values.  The station holds them, one pair per station, and hands
// them over with use_registers() before the first routine runs.
struct Registers {
  host::Regs i, o;
};
void use_registers(Registers* registers);
}  // namespace rascal

int initrascal();  // reset; the driver's AX: non-zero when a driver answers
int srascal();     // show the pointer
int hrascal();     // hide the pointer
int grascal(int* button, int* x, int* y);  // buttons (bit 0 left) and position
int travellimitrascal(int x1, int y1, int x2, int y2);

// A screen button's hit box, all four edges included.
struct HitBox {
  int left, top, right, bottom;
};
// The click test every screen shares: the left button (bit 0) down with the
// pointer inside the box, or the button's key pending in `c`.
bool chosen(const HitBox& box, int key, int button, int x, int y, int c);

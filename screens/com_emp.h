// Bevelled buttons, two-colour captions and the table row painter.
#pragma once

// Raised look: white top/left edges, dark grey right/bottom, accent at ln.
int normal(int left, int top, int right, int bottom, int tx, int ln, const char* bname);
// Pressed look: edges swapped, caption one pixel right and down.
int clicked(int left, int top, int right, int bottom, int tx, const char* bname);
// Pressed look without accent; right and bottom edges left as they were.
int click(int left, int top, int right, int bottom, int tx, const char* bname);
// Caption in a stroked font: shadow C1 at (x1, y1), face C0 at (x1+4, y1).
int TITLE(int x1, int y1, int font, int size, int C0, int C1, const char* bname);
// Paints columns sel..sel+2 of table row `co` with the texts bname[sel..],
// redraws all six cell borders and the row's marker box.
int ACCBAR(const int* boxx, const int* boxy, int co, int fc, int bc,
           const char* const* bname, int sel);

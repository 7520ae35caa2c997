// The employee table in the work area: a header row and one row per
// register record, painted from the register file alone.
#pragma once

constexpr int kTableRows = 16;  // employee rows that have a place on screen
constexpr int kRowSlots = 40;

extern const int xcord[7];          // column edges
extern const int ycord[kRowSlots];  // row tops: slot 0 header, 1..16 rows, rest 0

// Fills the work area (4, 41)-(maxx-4, maxy-53) solid black.
void clear_work_area();
// Paints the left half (S.No, Staff No, Name) of every employee row, from
// the register read again (kept_register(): a register gone since the last
// reading leaves the rows it had).
int getdata();
// The header row's six captions, column by column.
extern const char* const kTableHeadings[6];

// Clears the work area, draws the header row from the six captions `ati`
// and paints the rows with getdata.
void refresh_table(const char* const* ati);

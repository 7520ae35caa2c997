// Totals per employee for payroll, from the days that pairing made: days
// present, worked time after the break deduction, overtime past a daily and
// a weekly threshold, and the exceptions still open.
//
// Everything counts in whole minutes: a day's worked time is the days
// report's (the pairs begun that day, seconds cut to the minute), so that
// a period's total is the sum of its days.  A day longer than
// break_after loses break_minutes, but never drops below break_after.  A
// day's overtime is what it worked past the daily threshold; the rest of
// the day's time counts towards the week (ISO weeks, Monday to Sunday), and
// whatever of it lies past the weekly threshold is overtime too, on the
// day the week passed it: no minute is overtime twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/pairing.h"

namespace report {

struct TotalsRules {
  int overtime_day_minutes = 0;   // 0: no daily overtime
  int overtime_week_minutes = 0;  // 0: no weekly overtime
  int break_after_minutes = 0;    // a day longer than this loses break_minutes (0: no deduction)
  int break_minutes = 0;
  bool breaks() const { return break_after_minutes > 0 && break_minutes > 0; }
};

// What a station's own settings say about pairing and totals, when a
// report over several stations counts each by its own.
struct StationSettings {
  PairingRules pairing;
  TotalsRules totals;
  // Its own zone, by which its local times are instants; nullptr: the
  // process's (TZ).
  attendance::LocalTimeZone* zone = nullptr;
};

enum class Period { whole, week, month };

// A stretch of dates, both included (YYYYMMDD keys).
struct Block {
  int from = 0, to = 0;
  bool operator==(const Block&) const = default;
};

// `from`..`to` as one block, or cut into ISO weeks, or into months that
// begin on day `month_start_day` (1 to 28) of each month; the first and
// last block cut to the range.
std::vector<Block> blocks_of(int from, int to, Period period, int month_start_day);

// The Monday of the ISO week that holds `date`.
int monday_of(int date);
// "2024-W10": the ISO week of `date` (its year is the year of its Thursday).
std::string iso_week_text(int date);

// One day of one employee as the totals count it, in minutes.
struct DayTotal {
  int date = 0;
  int32_t worked = 0;       // after the break deduction
  int32_t break_taken = 0;  // what the deduction took
  int32_t overtime = 0;     // past the daily threshold, and past the weekly one
  bool present = false;
  uint32_t exceptions = 0;
  const DayRow* row = nullptr;
};

// The days of one employee's `rows` (by date) from `from` to `to`.  The
// weekly threshold counts each week from its Monday, so `rows` should hold
// the days from the Monday of `from`'s week on.
std::vector<DayTotal> day_totals(const std::vector<DayRow>& rows, const TotalsRules& rules, int from, int to);

struct Total {
  uint32_t days = 0;       // days present
  int64_t worked = 0;      // minutes
  int64_t overtime = 0;    // minutes
  uint64_t exceptions = 0;
  bool any = false;        // the employee has a day in the block
};

// The sum of the days in `block`.
Total total_of(const std::vector<DayTotal>& days, const Block& block);

// Minutes as decimal hours to two places ("40.25"), rounded as a
// spreadsheet's 0.00 shows the hours; and as H:MM ("40:15").
std::string hours_text(int64_t minutes);
std::string clock_hours_text(int64_t minutes);

}  // namespace report

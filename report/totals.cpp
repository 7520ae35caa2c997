/*
 * Turns one employee's day rows into payroll minutes and cuts a range of dates into the blocks
 * they are summed over. Dates travel as YYYYMMDD keys, which compare in date order but cannot be
 * added to, so steps in days go through a day count and back. day_totals() settles break and
 * overtime day by day; total_of() then only adds up days, so the overtime of a day does not depend
 * on how the range is cut.
 */
#include "report/totals.h"

#include <algorithm>
#include <cstdio>

#include "attendance/local_time.h"

namespace report {

namespace {

int64_t days_of(int date) { return attendance::days_from_civil(date / 10000, date / 100 % 100, date % 100); }
int date_of(int64_t days) { return attendance::civil_from_days(days).date_key(); }
// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
int weekday_of(int64_t days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }

// The first day of the payroll month that holds `date`.
int month_start_of(int date, int start_day) {
  int y = date / 10000, m = date / 100 % 100;
  // The month is lowered only when the day lies before start_day: 20240105 with start_day 21
  // reaches month 0 and gives 20231221.
  if (date % 100 < start_day && --m == 0) {
    m = 12;
    --y;
  }
  return (y * 100 + m) * 100 + start_day;
}

// Keeps the day as it is, which needs a day that exists in every month, hence 28 at most.
int next_month_start(int start) {
  int y = start / 10000, m = start / 100 % 100 + 1;
  if (m == 13) {
    m = 1;
    ++y;
  }
  return (y * 100 + m) * 100 + start % 100;
}

}  // namespace

int monday_of(int date) {
  const int64_t days = days_of(date);
  return date_of(days - weekday_of(days));
}

std::string iso_week_text(int date) {
  const int64_t days = days_of(date);
  // 20241230 is a Monday whose Thursday is 20250102, so its week is 2025-W01.
  const int thursday = date_of(days - weekday_of(days) + 3);
  const int year = thursday / 10000;
  const int64_t first_thursday_week = days_of(monday_of(year * 10000 + 104));  // 4 January is in week 1
  const int64_t week = (days - weekday_of(days) - first_thursday_week) / 7 + 1;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-W%02d", year, static_cast<int>(week));
  return text;
}

std::vector<Block> blocks_of(int from, int to, Period period, int month_start_day) {
  std::vector<Block> blocks;
  if (from > to) return blocks;
  if (period == Period::whole) return {{from, to}};
  int start = period == Period::week ? monday_of(from) : month_start_of(from, month_start_day);
  while (start <= to) {
    const int next = period == Period::week ? date_of(days_of(start) + 7) : next_month_start(start);
    // The first start may lie before `from`: weeks over 20240306 to 20240312 start at 20240304 and
    // give 20240306 to 20240310, then 20240311 to 20240312.
    blocks.push_back({std::max(start, from), std::min(date_of(days_of(next) - 1), to)});
    start = next;
  }
  return blocks;
}

std::vector<DayTotal> day_totals(const std::vector<DayRow>& rows, const TotalsRules& rules, int from, int to) {
  std::vector<DayTotal> days;
  const int week_start = monday_of(from);
  int week = 0;
  int64_t week_straight = 0;  // minutes of the week so far that were not daily overtime
  for (const DayRow& row : rows) {
    if (row.date < week_start) continue;
    // Ends the walk, so the rows must be in date order.
    if (row.date > to) break;
    DayTotal day;
    day.date = row.date;
    // The row is pointed to, not copied: `rows` must outlive the result and stay in place.
    day.row = &row;
    day.present = row.present();
    day.exceptions = row.exceptions;
    int32_t worked = row.has_pair ? static_cast<int32_t>(row.worked / 60) : 0;  // the days report's H:MM
    if (rules.breaks() && worked > rules.break_after_minutes) {
      // With a break of 30 after 360, 480 minutes become 450, but 375 become 360 and only 15 are
      // taken.
      const int32_t kept = std::max(rules.break_after_minutes, worked - rules.break_minutes);
      day.break_taken = worked - kept;
      worked = kept;
    }
    day.worked = worked;
    int32_t straight = worked;
    if (rules.overtime_day_minutes > 0 && worked > rules.overtime_day_minutes) {
      day.overtime = worked - rules.overtime_day_minutes;
      straight = rules.overtime_day_minutes;
    }
    if (const int monday = monday_of(row.date); monday != week) {
      week = monday;
      week_straight = 0;
    }
    if (rules.overtime_week_minutes > 0) {
      const int64_t before = week_straight, after = week_straight + straight;
      const int64_t limit = rules.overtime_week_minutes;
      // Counts only the part of this day past the limit: with a limit of 2400, 2300 before and 480
      // today give 380, and a further 480 the next day count whole.
      day.overtime += static_cast<int32_t>(std::max<int64_t>(0, after - std::max(before, limit)));
    }
    week_straight += straight;
    // Days before `from` are worked through only for their share of week_straight.
    if (row.date >= from) days.push_back(day);
  }
  return days;
}

Total total_of(const std::vector<DayTotal>& days, const Block& block) {
  Total total;
  auto day = std::lower_bound(days.begin(), days.end(), block.from,
                              [](const DayTotal& d, int date) { return d.date < date; });
  for (; day != days.end() && day->date <= block.to; ++day) {
    total.any = true;
    total.days += day->present ? 1 : 0;
    total.worked += day->worked;
    total.overtime += day->overtime;
    total.exceptions += day->exceptions;
  }
  return total;
}

std::string hours_text(int64_t minutes) {
  // Adding 30 before the division rounds to the nearest: 10 minutes give 1030 / 60 = 17, shown as
  // 0.17.
  const int64_t hundredths = (minutes * 100 + 30) / 60;  // k/60 h never lies half-way between hundredths
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(hundredths / 100),
                static_cast<long long>(hundredths % 100));
  return text;
}

std::string clock_hours_text(int64_t minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return text;
}

}  // namespace report

// The totals report: per block of dates (the whole range, each week or each
// month) one row per employee, as text, CSV, HTML or XLSX.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attendance/local_time.h"
#include "report/event_source.h"
#include "report/formats.h"
#include "report/output.h"
#include "report/pairing.h"
#include "report/totals.h"
#include "report/xlsx.h"

namespace report {

struct TotalsOptions {
  TotalsRules rules;
  Period period = Period::whole;
  int month_start_day = 1;
  std::string station;  // the name of the station whose own logs are read
  // Each station by its own settings, with its payroll numbers, as a
  // central database's source gives them (Selection::with_settings).
  bool by_station = false;
};

// The columns of the totals, as the CSV header names them; with blocks of
// weeks or months each row starts with the block's first and last date.
inline constexpr const char* kTotalsColumns =
    "payroll_no,station,staff_no,name,days,worked_hours,worked,overtime_hours,open_exceptions";
inline constexpr const char* kBlockColumns = "from,to";

struct TotalsPerson {
  const Employee* employee = nullptr;
  const Stream* stream = nullptr;
  const DaysBuilder* builder = nullptr;  // the one that made the employee's rows (their remarks)
  std::string station;
  std::string payroll_no;      // empty: none set
  std::vector<DayTotal> days;  // from the range's first day to its last
};

// A line after the summary's rows saying what the totals lack or how far
// they are final: a station left out, a period not approved.  It stands
// in the payroll_no column, which no payroll number can be mistaken for
// (they have no blanks).
struct TotalsNote {
  std::string label;    // "left out", "not approved", "changed since approval"
  std::string station;
  std::string text;     // the reason, in the name column
};

// Which marks mark_approvals() gave, for a file's name.
struct ApprovalMarks {
  bool not_approved = false, changed = false;
};

struct TotalsModel;
// The rule of payroll's marks: each station of `model` whose range `from`
// to `to` is not approved, or approved but changed since, gets a note
// saying so.
ApprovalMarks mark_approvals(const std::vector<ApprovalState>& states, int from, int to, TotalsModel* model);

struct TotalsModel {
  std::unique_ptr<attendance::LocalTimeZone> zone;     // shared by `builders`
  std::vector<std::unique_ptr<DaysBuilder>> builders;  // those make_station_totals made, one a station
  std::vector<Block> blocks;
  std::vector<TotalsPerson> people;  // by staff number, then station and log
  std::string rules_text;            // what the headings say of the rules (empty: the options')
  std::vector<TotalsNote> notes;
};

// The totals of `days` (every event of `source` paired) over `range`,
// which has a first and a last day.
TotalsModel make_totals(DaysBuilder& days, EventSource& source, const Selection& range, const TotalsOptions& options);
// The same over several stations, each paired and counted by its own
// settings (EventSource::station_settings) and with its payroll numbers:
// reads every event of `source`.  A station without settings that pair is
// left out, and a note says so.
TotalsModel make_station_totals(EventSource& source, const Selection& range, const TotalsOptions& options,
                                const std::function<void()>& tick);
// The same over sources of stations apart (none in two), each read on a
// thread of its own; `tick` is not called.
TotalsModel make_station_totals(const std::vector<EventSource*>& sources, const Selection& range,
                                const TotalsOptions& options, const std::function<void()>& tick);

// The same over sources of stations apart, marked where a station's range
// is not approved (mark_approvals).
TotalsModel read_station_totals(const std::vector<EventSource*>& sources, const Selection& range,
                                const TotalsOptions& options, const std::function<void()>& tick);

// Reads every event of `source` and makes the totals: by `rules` and the
// options' rules, or each station by its own, marked where its range is
// not approved (mark_approvals).
TotalsModel read_totals(EventSource& source, const Selection& range, const PairingRules& rules,
                        const TotalsOptions& options, const std::function<void()>& tick);

// The summary's lines: each employee's, except that the employees with one
// payroll number, at several stations, are one line, where the first of
// them stands, its employees by station.  Indexes into model.people.
std::vector<std::vector<uint32_t>> summary_lines(const TotalsModel& model);

// Text, CSV or HTML.
void totals_table(Format format, const TotalsModel& model, const TotalsOptions& options, const Heading& heading,
                  Sink& out);
// The sheets "Summary" (the CSV's rows) and "Days" (one row per employee
// and day); false when a sheet cannot hold the rows.
bool totals_sheets(const TotalsModel& model, const TotalsOptions& options, XlsxBook& book);

// What the rules are, in a sentence, for the headings.
std::string totals_rules_text(const TotalsRules& rules);

}  // namespace report

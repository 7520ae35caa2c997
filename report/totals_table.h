// The totals report: per block of dates (the whole range, each week or each
// month) one row per employee, as text, CSV, HTML or XLSX.
#pragma once

#include <string>
#include <vector>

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
};

// The columns of the totals, as the CSV header names them; with blocks of
// weeks or months each row starts with the block's first and last date.
inline constexpr const char* kTotalsColumns =
    "payroll_no,station,staff_no,name,days,worked_hours,worked,overtime_hours,open_exceptions";
inline constexpr const char* kBlockColumns = "from,to";

struct TotalsPerson {
  const Employee* employee = nullptr;
  const Stream* stream = nullptr;
  std::string station;
  std::vector<DayTotal> days;  // from the range's first day to its last
};

struct TotalsModel {
  std::vector<Block> blocks;
  std::vector<TotalsPerson> people;  // by staff number, then station and log
};

// The totals of `days` (every event of `source` paired) over `range`,
// which has a first and a last day.
TotalsModel make_totals(DaysBuilder& days, EventSource& source, const Selection& range, const TotalsOptions& options);

// Text, CSV or HTML.
void totals_table(Format format, const TotalsModel& model, const TotalsOptions& options, const Heading& heading,
                  Sink& out);
// The sheets "Summary" (the CSV's rows) and "Days" (one row per employee
// and day); false when a sheet cannot hold the rows.
bool totals_sheets(const TotalsModel& model, DaysBuilder& days, const TotalsOptions& options, XlsxBook& book);

// What the rules are, in a sentence, for the headings.
std::string totals_rules_text(const TotalsRules& rules);

}  // namespace report

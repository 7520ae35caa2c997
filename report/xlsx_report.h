// A report as one XLSX workbook: the days, the events or the totals, with
// the same columns as their CSV.
#pragma once

#include <functional>
#include <string>

#include "report/event_source.h"
#include "report/formats.h"
#include "report/output.h"
#include "report/pairing.h"
#include "report/totals_table.h"
#include "report/xlsx.h"

namespace report {

// Reads every event of `source`, fills a workbook made by `maker` in a
// temporary file that has no name (so nothing is left behind), and copies
// it into `out`.  False and `*error` when the rows do not fit a sheet or
// the workbook cannot be made.
bool write_xlsx_report(Kind kind, EventSource& source, const Selection& range, const PairingRules& rules,
                       const TotalsOptions& totals, const XlsxMaker& maker, Sink& out,
                       const std::function<void()>& tick, std::string* error);

}  // namespace report

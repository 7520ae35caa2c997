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

// A report's workbook, made in a temporary file that has no name (so
// nothing is left behind) and then copied to the report's output.
class XlsxReport {
 public:
  XlsxReport() = default;
  XlsxReport(const XlsxReport&) = delete;
  XlsxReport& operator=(const XlsxReport&) = delete;
  ~XlsxReport();
  // Makes the temporary file and the workbook, by `maker`.
  bool open(const XlsxMaker& maker, std::string* error);
  // Reads every event of `source`, fills the workbook and copies it into
  // `out`.  False and `*error` when the rows do not fit a sheet or the
  // workbook cannot be written.
  bool write(Kind kind, EventSource& source, const Selection& range, const PairingRules& rules,
             const TotalsOptions& totals, Sink& out, const std::function<void()>& tick, std::string* error);
  // The totals made already, the same way.
  bool write_totals(const TotalsModel& model, const TotalsOptions& totals, Sink& out, std::string* error);

 private:
  // Writes the workbook and copies it into `out`.
  bool copy_out(Sink& out, std::string* error);
  int fd_ = -1;
  std::unique_ptr<XlsxBook> book_;
};

}  // namespace report

// The report programs: kadrun-report, `kadrun report` over a station
// directory's logs, and kadrun-report-xlsx, the same with workbooks.  The
// first links neither a database nor a spreadsheet library, so that it
// starts fast; a report of the central database (--database) is handed,
// command line and all, to the program that links the database client
// (kadrun-report-central), and a workbook (--format xlsx) to
// kadrun-report-xlsx, built from this same source with XLSX_WRITER.
#include <cerrno>
#include <cstring>
#include <string>

#include "helpers/helper_programs.h"
#include "report/command.h"
#include "report/station_rules.h"
#ifdef XLSX_WRITER
#include "report/xlsx_writer.h"
#endif

namespace {

char** command_line = nullptr;

// Hands the report over to `program`; returns only when it cannot be started.
std::string hand_over(const char* program, const char* flag) {
  char path[4096];
  helpers::run_helper(helpers::Caller::helper, program, command_line, path, sizeof path);
  return std::string(flag) + ": cannot run " + path + ": " + std::strerror(errno);
}

std::unique_ptr<report::EventSource> central_report(const std::string&, const std::vector<std::string>&,
                                                    const report::Selection&, std::function<void(const std::string&)>,
                                                    std::string* error) {
  *error = hand_over(helpers::kCentralReportProgram, "--database");
  return nullptr;
}

#ifndef XLSX_WRITER
std::unique_ptr<report::XlsxBook> xlsx_report(const std::string&, std::string* error) {
  *error = hand_over(helpers::kXlsxReportProgram, "--format xlsx");
  return nullptr;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  command_line = argv;
#ifdef XLSX_WRITER
  return report::run_command(argc, argv, report::read_station_rules, central_report, report::open_xlsx_book);
#else
  return report::run_command(argc, argv, report::read_station_rules, central_report, xlsx_report);
#endif
}

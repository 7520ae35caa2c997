// The report program, kadrun-report: `kadrun report` over a station
// directory's logs.  It links no database library; a report of the central
// database (--database) is handed, command line and all, to the program
// that does (kadrun-report-central).
#include <cerrno>
#include <cstring>
#include <string>

#include "helpers/helper_programs.h"
#include "report/command.h"
#include "report/station_rules.h"

namespace {

char** command_line = nullptr;

std::unique_ptr<report::EventSource> central_report(const std::string&, const std::vector<std::string>&,
                                                    const report::Selection&, std::function<void(const std::string&)>,
                                                    std::string* error) {
  char path[4096];
  helpers::run_helper(helpers::Caller::helper, helpers::kCentralReportProgram, command_line, path, sizeof path);
  *error = std::string("--database: cannot run ") + path + ": " + std::strerror(errno);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  command_line = argv;
  return report::run_command(argc, argv, report::read_station_rules, central_report);
}

// kadrun-report-central: `kadrun report --database ...`, which the report
// program hands over to this one, the only report program that links the
// database client.
#include "report/command.h"
#include "report/station_rules.h"
#include "report/xlsx_writer.h"
#include "central/central_source.h"

int main(int argc, char** argv) {
  return report::run_command(argc, argv, report::read_station_rules, central::make_central_source,
                             report::open_xlsx_book);
}

// What a station directory's settings file gives a report: the pairing
// rules, the totals' rules and the station's name.
#pragma once

#include <string>

#include "report/command.h"

namespace report {

// Reads DIR/kadrun.conf into `*settings`.  False and `*error` (one line)
// when the file is wrong.
bool read_station_rules(const std::string& dir, ReportSettings* settings, std::string* error);

}  // namespace report

// The pairing rules a station directory's settings file gives a report.
#pragma once

#include <string>

#include "report/pairing.h"

namespace report {

// Reads DIR/kadrun.conf into `*rules`.  False and `*error` (one line) when
// the file is wrong.
bool read_station_rules(const std::string& dir, PairingRules* rules, std::string* error);

}  // namespace report

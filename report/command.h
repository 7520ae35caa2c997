// `kadrun report`: the command line, the settings it needs and the run.
#pragma once

#include <functional>
#include <string>

#include "report/pairing.h"

namespace report {

// Reads the pairing settings of the station directory `dir`.  False and
// `*error` (one line) when the settings file is wrong.
using SettingsReader = std::function<bool(const std::string& dir, PairingRules* rules, std::string* error)>;

// Runs `report ARGS...`; argv[0] is "report".  Returns the exit status:
// 0 all read, 1 some bytes were not records (the report is still written),
// 2 the report could not be made (bad command line, settings, station
// directory or output).
int run_command(int argc, char** argv, const SettingsReader& read_settings);

}  // namespace report

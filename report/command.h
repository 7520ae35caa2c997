// `kadrun report`: the command line, the settings it needs and the run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report/event_source.h"
#include "report/pairing.h"
#include "report/totals.h"
#include "report/xlsx.h"

namespace report {

// What a report takes from the settings of a station directory.
struct ReportSettings {
  PairingRules pairing;
  TotalsRules totals;
  std::string station;  // the station's name (station_id); empty: the host name
};

// Reads the report's settings of the station directory `dir`.  False and
// `*error` (one line) when the settings file is wrong.
using SettingsReader = std::function<bool(const std::string& dir, ReportSettings* settings, std::string* error)>;

// The events to read for days (and the HTML page) of `range`: pairs reach
// across the range's edges, so a little more than the rows shown.
Selection reading_range(const Selection& range, const PairingRules& rules);

// The connections a central report of totals reads on at once, unless
// --connections says otherwise, and the most it takes.
inline constexpr int kDefaultConnections = 4;
inline constexpr int kMostConnections = 16;

// Runs `report ARGS...`; argv[0] (the program name) is not read.  Returns the exit status:
// 0 all read, 1 some bytes were not records (the report is still written),
// 2 the report could not be made (bad command line, settings, station
// directory or output).
//
// With --database the events come from the central database instead of the
// station directory's logs, through `central` (given by the program, so that
// the report itself needs no database library); --dir then names only the
// station directory whose settings pair the events.
using CentralSourceMaker = std::function<std::unique_ptr<EventSource>(
    const std::string& conninfo, const std::vector<std::string>& stations, const Selection& selection,
    std::function<void(const std::string&)> notice, std::string* error)>;
//
// --format xlsx needs `xlsx`, which opens a workbook (see report/xlsx.h).
int run_command(int argc, char** argv, const SettingsReader& read_settings,
                const CentralSourceMaker& central = nullptr, const XlsxMaker& xlsx = nullptr);

}  // namespace report

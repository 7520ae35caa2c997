// Each station's own settings for pairing and totals, as the forwarder
// shipped them into the stations table, and the payroll numbers the
// admins set: what totals over several stations count by.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "attendance/local_time.h"
#include "report/totals.h"

typedef struct pg_conn PGconn;

namespace central {

struct StationsSettings {
  std::map<std::string, report::StationSettings> stations;
  // Why a station's times are read as UTC: it named no zone, or one this
  // host does not know.  By station; only those.
  std::map<std::string, std::string> zone_notes;
  std::map<std::pair<std::string, int>, std::string> payroll_numbers;  // (station, staff number) -> payroll number
};

// The converter of the zone a station named (an IANA name such as
// Europe/Berlin), made once for the process.  When it named none, or one
// this host does not know, UTC's, and `*note` says why; else `*note` is
// emptied.
attendance::LocalTimeZone* station_zone(const std::string& name, std::string* note);

// Reads the settings of `stations` (every one the role may read when
// empty).  `payroll` (schema version 4 on): the payroll settings and
// numbers too; before it every station's totals have none.  False and
// `*error` when the database refuses.
bool read_stations_settings(PGconn* connection, const std::vector<std::string>& stations, bool payroll,
                            StationsSettings* out, std::string* error);

}  // namespace central

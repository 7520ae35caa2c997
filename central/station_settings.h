// Each station's own settings for pairing and totals, as the forwarder
// shipped them into the stations table, and the payroll numbers the
// admins set: what totals over several stations count by.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "report/totals.h"

typedef struct pg_conn PGconn;

namespace central {

struct StationsSettings {
  std::map<std::string, report::StationSettings> stations;
  std::map<std::pair<std::string, int>, std::string> payroll_numbers;  // (station, staff number) -> payroll number
};

// Reads the settings of `stations` (every one the role may read when
// empty).  `payroll` (schema version 4 on): the payroll settings and
// numbers too; before it every station's totals have none.  False and
// `*error` when the database refuses.
bool read_stations_settings(PGconn* connection, const std::vector<std::string>& stations, bool payroll,
                            StationsSettings* out, std::string* error);

}  // namespace central

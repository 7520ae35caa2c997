// What the pages show of the attendance records: who is in now, days and
// their open items, the stations' health.  Days come from the report
// engine itself, so that a page and its CSV are the rows `kadrun report
// days --database` gives for the same filters.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "report/event_source.h"
#include "report/pairing.h"
#include "web/sql.h"

namespace web {

struct Station {
  std::string id;
  std::string time_zone;
  report::PairingRules rules;
  bool has_rules = false;  // the station shipped its status_in and status_out
};

// The stations `user_stations` names that the database knows (every one
// when `all`), by id.
bool visible_stations(central::Database& db, bool all, const std::vector<std::string>& user_stations,
                      std::vector<Station>* stations, std::string* why);

struct Present {
  std::string station, name, time_in, bay;
  int staff = 0;
};
// Per station, each employee whose last in or out within the station's
// longest shift is an in.  The statement (its one parameter: the stations
// as a text array) is named for the benchmark, which times it alone.
extern const char kPresentNowQuery[];
bool present_now(central::Database& db, const std::vector<std::string>& stations, std::vector<Present>* rows,
                 std::string* why);

// The days report for one station and a range of dates: its CSV bytes,
// and (when `timelines` is given) each day's bars and marks, by staff
// number, name and date, as the HTML report draws them.
struct DayKey {
  int staff;
  std::string name;
  int date;
  auto operator<=>(const DayKey&) const = default;
};
using Timelines = std::map<DayKey, std::vector<report::Mark>>;
bool days_csv(central::Database& db, const Station& station, const report::Selection& range, std::string* csv,
              Timelines* timelines, std::string* why);

// A CSV text (RFC 4180) as rows of fields, the header first.
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

// One open item of a day: the remark that names it and its kind.
struct OpenItem {
  std::string kind;  // "in without out", "out without in", "longer than the longest shift", "repeat", "clock change"
  std::string remark;
};
// The open items among a day's remarks ("; "-separated); an out that ends
// the shift begun the day before is none.
std::vector<OpenItem> open_items(const std::string& remarks);

struct StationHealth {
  std::string id, time_zone, last_record_local, last_record_at, last_contact, program_version;
  long records_today = 0, employees = 0;
  bool stale = true;
};
bool station_health(central::Database& db, const std::vector<std::string>& stations, int stale_minutes,
                    std::vector<StationHealth>* rows, std::string* why);

}  // namespace web

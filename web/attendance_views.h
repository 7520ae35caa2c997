// What the pages show of the attendance records: who is in now, days and
// their open items, the stations' health.  Days come from the report
// engine itself, so that a page and its CSV are the rows `kadrun report
// days --database` gives for the same filters.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "attendance/local_time.h"
#include "report/event_source.h"
#include "report/pairing.h"
#include "web/sql.h"

namespace web {

struct Station {
  std::string id;
  std::string time_zone;
  report::PairingRules rules;
  bool has_rules = false;  // the station shipped its status_in and status_out
  // Its zone's rules; when it named none this server knows, UTC's, and
  // `zone_note` says why.
  attendance::LocalTimeZone* zone = nullptr;
  std::string zone_note;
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

// The days of some stations over a range of dates: their events read in
// one query and paired once, each station by its own rules and zone, as
// `kadrun report days --database` pairs them.
class StationDays {
 public:
  StationDays();
  ~StationDays();
  StationDays(const StationDays&) = delete;
  StationDays& operator=(const StationDays&) = delete;

  // `stations` must outlive this.  False and `*why` when the events cannot
  // be read whole.
  bool read(central::Database& db, const std::vector<const Station*>& stations, const report::Selection& range,
            std::string* why);

  // One row of the range: a day of an employee.
  struct Row {
    const Station* station;
    const report::DaysBuilder* days;  // its station's: worked time and remarks
    const report::Employee* employee;
    const std::string* name;
    const report::DayRow* day;
  };
  // Station by station; in each, by date, then as the report lists them.
  const std::vector<Row>& rows() const { return rows_; }
  // The day's bars and marks, as the HTML report draws them.
  std::span<const report::Mark> marks(const Row& row) const;
  // The open items of the day: the remarks that name an exception.
  static std::vector<const report::RemarkItem*> open_items(const Row& row);
  // The CSV of `kadrun report days --database` for the same selection; for
  // several stations, one header and the stations' rows one after another.
  bool csv(std::string* out, std::string* why);

 private:
  struct Paired;
  std::vector<std::unique_ptr<Paired>> parts_;
  std::vector<Row> rows_;
  report::Selection range_;
};

// What an open item is, in a few words: "in without out", ...
const char* open_item_kind(report::RemarkKind kind);

struct StationHealth {
  std::string id, time_zone, last_record_local, last_record_at, last_contact, program_version;
  long records_today = 0, employees = 0;
  bool stale = true;
};
bool station_health(central::Database& db, const std::vector<std::string>& stations, int stale_minutes,
                    std::vector<StationHealth>* rows, std::string* why);

}  // namespace web

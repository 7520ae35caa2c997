// The events of the central database as a report's source: every station's
// effective events -- the records as the timekeepers corrected them, or as
// shipped when asked -- (or those of the stations asked for), in time
// order, with the station each came from.  Rows stream from the server one at a time, so
// memory stays small whatever the database holds.  Station after station
// (Selection::station_after_station), a few stations are read at a time,
// whole and in no order, and put in order here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "central/database.h"
#include "report/event_source.h"
#include "central/station_settings.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace central {

class CentralSource : public report::EventSource {
 public:
  CentralSource(report::Selection selection, std::vector<std::string> stations,
                std::function<void(const std::string&)> notice);
  ~CentralSource() override;

  // Connects and starts the query.  False and `*error` when the database
  // cannot be reached or holds no central schema.
  bool open(const std::string& conninfo, std::string* error);
  // The same on a connection the caller keeps (a server's pool), whose
  // notices go where its owner sends them; every row is read off it when
  // the source goes, so that it is ready for its next statement.
  bool open_on(PGconn* connection, const std::string& origin, std::string* error);
  // The same on a connection of the caller's pool.
  bool open_on(Database& db, const std::string& origin, std::string* error);

  // The stations' settings as the caller has them already (a server's
  // page, which read its stations and their rules first, as the role that
  // reads the events): the source then sends no statement of its own for
  // them or for the stations the role may see, and reads the records as
  // the timekeepers corrected them.  Before open_on.
  void use_settings(StationsSettings settings);

  bool next(report::Event* event) override;
  const report::Stream& stream(uint32_t id) const override { return streams_[id]; }
  uint32_t stream_count() const override { return static_cast<uint32_t>(streams_.size()); }
  bool has_stations() const override { return true; }
  std::string origin() const override { return origin_; }
  bool incomplete() const override { return incomplete_; }
  const report::StationSettings* station_settings(const std::string& station) const override;
  std::string payroll_no(const std::string& station, int staff) const override;
  bool knows_station_settings() const override { return selection_.with_settings; }
  bool approval_states(const std::vector<std::string>& stations, int from, int to,
                       std::vector<report::ApprovalState>* states) override;
  bool failed() const override { return failed_; }
  void say(const std::string& line) override {
    if (notice_) notice_(line);
  }

 private:
  bool check_visible_stations(std::string* error);
  report::Selection selection_;
  std::vector<std::string> stations_;
  std::function<void(const std::string&)> notice_;
  std::string origin_;
  bool start(std::string* error);
  uint32_t stream_of(PGresult* r, int row);
  void local_time_of(long long seconds, attendance::LocalDateTime* t);
  bool take_ordered_row(PGresult* r, int row, report::Event* event);
  void take_row(PGresult* r, int row, report::Event* event);
  void take_fields(PGresult* r, int row, report::Event* event);  // all but the stream, time and offset
  bool next_in_batch(report::Event* event);
  void put_in_order(bool by_station);
  bool send_group(std::string* error);
  bool take_group();
  std::string_view station_at(PGresult* r, int row) const;
  PGconn* conn_ = nullptr;
  // The rows name their station by its place in stations_ (1 for the first).
  bool stations_numbered_ = false;
  // A borrowed connection reads through a cursor, in its own transaction
  // unless it was in one already.
  bool cursor_open_ = false, own_transaction_ = false;
  Result batch_;
  int batch_row_ = 0;
  // A read of at most kWholeReadStationDays comes in one result, whole_,
  // handed over in the order of whole_order_ (its rows); `log` is a
  // station's log's rank by name, whole_streams_ its stream once handed over.
  struct RowKey {
    long long seconds, generation, offset, correction;
    uint32_t log, station;  // station: its rank, when station comes first
    int row;
  };
  static constexpr uint32_t kNoStream = UINT32_MAX;
  Result whole_;
  std::vector<RowKey> whole_order_;
  std::vector<uint32_t> whole_streams_;
  std::size_t whole_next_ = 0;
  // Station after station: the visible stations of this source's share,
  // read kStationsPerRead at a time; the next group's statement is under
  // way while the last one's rows are handed over.
  std::vector<std::string> visible_;
  std::vector<std::string> share_;
  std::size_t next_group_ = 0;
  bool group_sent_ = false;
  std::string query_, from_, to_, staff_array_;
  long long last_day_ = std::numeric_limits<long long>::min();  // of last_date_, days from 1970-01-01
  attendance::LocalDateTime last_date_;
  std::string key_;  // "station\0log" of the row being read
  bool borrowed_ = false;
  bool done_ = false, incomplete_ = false, failed_ = false;
  std::vector<report::Stream> streams_;
  std::vector<std::pair<std::string, uint32_t>> stream_ids_;  // "station\0log" -> id, sorted
  bool corrections_known_ = false, corrected_ = false, settings_given_ = false;
  StationsSettings settings_;  // with Selection::with_settings
  // A void's row of a read the server ordered, until the row after it.
  struct HeldVoid {
    bool held = false;
    std::string key;  // "station\0log"
    long long seconds = 0, generation = 0, offset = 0;
    std::string note;
  } held_void_;
  std::deque<report::Correction> corrections_;  // those of the events handed over, for as long as the source lives
};

// The query a central report sends for its selection: $1 the stations
// (text[]), $2 and $3 the first and last date, $4 the staff numbers
// (integer[]); a condition the selection lacks is left out.
// `ordered` false: the same rows in no order, for a reader that orders
// them itself.  Past the columns a source reads come the generation and
// the adding correction (NULL when none), for that order.
std::string events_query(bool stations, bool from, bool to, bool staff, bool ordered = true);
// The rows of a read the program orders itself: the records as shipped
// and, beside them, the standing corrections of the same selection (the
// parameters as above), from which the reader makes the effective events.
// `numbered`: each row names its station by its place in $1.
// `ordered`: in the order of the events, each void's row just before the
// record it voids.
std::string corrected_rows_query(bool stations, bool from, bool to, bool staff, bool numbered, bool ordered);

// A server's read of at most this many station-days (a year of one station's
// page) is read in one result; a longer one through a cursor in batches.
inline constexpr int64_t kWholeReadStationDays = 400;
// Stations read in one statement, station after station.
inline constexpr std::size_t kStationsPerRead = 8;

// The source for `kadrun report --database`, as report::run_command wants it.
// How far the range `from` to `to` of each of `stations` is approved:
// every day in a standing (not reopened) approval, and whether one of them
// changed since.  By station.  False and `*why` when they cannot be read.
bool approval_states(PGconn* conn, const std::vector<std::string>& stations, int from, int to,
                     std::vector<report::ApprovalState>* states, std::string* why);

std::unique_ptr<report::EventSource> make_central_source(const std::string& conninfo,
                                                         const std::vector<std::string>& stations,
                                                         const report::Selection& selection,
                                                         std::function<void(const std::string&)> notice,
                                                         std::string* error);

}  // namespace central

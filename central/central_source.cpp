#include "central/central_source.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "attendance/local_time.h"
#include "central/database.h"
#include "report/command.h"
#include "stationdir/station_dir.h"

namespace central {

namespace {

std::string date_text(int key) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", key / 10000, key / 100 % 100, key % 100);
  return text;
}

attendance::Bay bay_of(const std::string& text) {
  if (text == stationdir::kBayNames[1]) return {attendance::BayKind::rnd, 1};
  if (text == stationdir::kBayNames[2]) return {attendance::BayKind::off, 2};
  const int n = std::atoi(text.c_str());
  if (n >= 3 && n <= 255) return {attendance::BayKind::number, static_cast<uint8_t>(n)};
  return {attendance::BayKind::blank, 0};
}

int64_t day_number(int key) { return attendance::days_from_civil(key / 10000, key / 100 % 100, key % 100); }

// The stations this role may read, of those asked for (all when none).
const char kVisibleStations[] =
    "SELECT station FROM stations WHERE cardinality($1::text[]) = 0 OR station = ANY($1::text[]) ORDER BY station";

// A standing approval: approved and not reopened.
const char kApprovalStates[] =
    "SELECT s.station, "
    "       NOT EXISTS (SELECT 1 FROM generate_series($2::date, $3::date, interval '1 day') d(day) "
    "                    WHERE NOT EXISTS (SELECT 1 FROM approval_states a WHERE a.station = s.station "
    "                                        AND NOT a.reopened AND d.day::date BETWEEN a.period_from AND a.period_to)), "
    "       coalesce(bool_or(a.changed_since_approval), false), "
    "       coalesce(string_agg('approval ' || a.id || ' by ' || a.approved_by || ' (' || a.period_from || ' to ' || "
    "                           a.period_to || ')', ', ' ORDER BY a.period_from), '') "
    "FROM unnest($1::text[]) AS s(station) "
    "LEFT JOIN approval_states a ON a.station = s.station AND NOT a.reopened "
    "                           AND a.period_from <= $3::date AND a.period_to >= $2::date "
    "GROUP BY s.station ORDER BY s.station";
}  // namespace

// Days are whole local dates; the last one is included.  The period's ends
// are passed as dates and compared in SQL, so no text is spliced in; a
// condition is left out, not made true, when the selection has none, so
// that the server reads only the months asked for, by the index that fits.
namespace {

struct Conditions {
  bool stations, from, to, staff;
  // The conditions on the rows of `alias`: on the records' local time, or
  // on a correction's day.
  std::string on(const std::string& alias, bool records) const {
    std::string where;
    if (stations) where += " AND " + alias + ".station = ANY($1::text[])";
    // Records are compared as timestamps, not with dates: those operators
    // are leakproof, so that the planner may use the column's statistics
    // under row-level security too (a reader's role), rather than scan the
    // day index.
    if (from) where += " AND " + alias + (records ? ".local_time >= $2::date::timestamp" : ".day >= $2::date");
    if (to) where += " AND " + alias + (records ? ".local_time < ($3::date + 1)::timestamp" : ".day <= $3::date");
    if (staff) where += " AND " + alias + ".staff_no = ANY($4::integer[])";
    return where;
  }
};

// The records as shipped: `numbered`, each names its station by its place
// in $1 and only a name that is not its log's own.
std::string records_query(const Conditions& c, bool numbered) {
  return std::string("SELECT ") + (numbered ? "array_position($1::text[], e.station)" : "e.station") +
         ", e.log, e.staff_no, e.bay, e.status, floor(date_part('epoch', e.local_time))::bigint, e.byte_offset, " +
         // The name stored with the record, as the local report reads it from
         // the log: a staff number given to someone new later keeps its history.
         (numbered ? "NULLIF(e.name, e.log)" : "e.name") +
         ", false, NULL::text, e.generation, NULL::bigint FROM events e WHERE true" + c.on("e", true);
}

}  // namespace

std::string events_query(bool stations, bool from, bool to, bool staff, bool ordered) {
  const std::string sql = records_query({stations, from, to, staff}, false);
  if (!ordered) return sql;
  return sql + " ORDER BY e.local_time, e.station COLLATE \"C\", e.log COLLATE \"C\", e.generation, e.byte_offset";
}

// The records as shipped of the stations, days and staff asked for, with
// the standing corrections of the same beside them: each added punch a row
// of its own, and each void a row of the key of the record it voids (its
// station, log, generation, offset and time; no bay or status), which the
// reader's order puts just before that record, so that the two are taken
// out together -- or, with the voided, the record handed over with the
// void's note.  So the records are read as without corrections, and no
// record is looked up among the voids on the server, which cost a
// station-month's read a third more.  These are the rows of
// effective_events and voided_events, in no order.
std::string corrected_rows_query(bool stations, bool from, bool to, bool staff, bool numbered, bool ordered) {
  const Conditions c{stations, from, to, staff};
  const auto station = [numbered](const char* alias) {
    return numbered ? std::string("array_position($1::text[], ") + alias + ".station)"
                    : std::string(alias) + ".station";
  };
  const std::string rows = records_query(c, numbered) + " UNION ALL SELECT " + station("a") +
         ", a.added_log, a.staff_no, a.added_bay, a.added_status, floor(date_part('epoch', a.added_time))::bigint, 0, " +
         (numbered ? "NULLIF(a.added_name, a.added_log)" : "a.added_name") +
         ", false, 'added by ' || a.made_by || ': ' || a.reason, NULL, a.id FROM standing_corrections a "
         "WHERE a.kind = 'add'" + c.on("a", false) + " UNION ALL SELECT " + station("v") +
         ", v.voided_log, v.staff_no, NULL, NULL, floor(date_part('epoch', v.voided_time))::bigint, v.voided_offset, "
         "NULL, true, 'voided by ' || v.made_by || ': ' || v.reason, v.voided_generation, v.id "
         "FROM standing_corrections v WHERE v.kind = 'void' AND v.voided_log IS NOT NULL "
         "AND v.voided_generation IS NOT NULL AND v.voided_offset IS NOT NULL AND v.voided_time IS NOT NULL" +
         c.on("v", false);
  if (!ordered) return rows;
  // The order of the events: time, station, log (bytewise), generation,
  // offset, a void's row just before the record it voids, then an added
  // punch's correction; a missing one last.
  return "SELECT * FROM (" + rows +
         ") x (station, log, staff_no, bay, status, seconds, byte_offset, name, voided, note, generation, correction) "
         "ORDER BY x.seconds, x.station COLLATE \"C\", x.log COLLATE \"C\", x.generation NULLS LAST, "
         "x.byte_offset NULLS LAST, x.voided DESC, x.correction NULLS LAST";
}

CentralSource::CentralSource(report::Selection selection, std::vector<std::string> stations,
                             std::function<void(const std::string&)> notice)
    : selection_(std::move(selection)), stations_(std::move(stations)), notice_(std::move(notice)) {}

CentralSource::~CentralSource() {
  if (conn_ == nullptr) return;
  if (!borrowed_) {
    PQfinish(conn_);
    return;
  }
  // A borrowed connection goes back ready for its next statement, out of
  // the transaction the cursor needed.
  batch_.reset();
  while (group_sent_) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) group_sent_ = false;
    PQclear(r);
  }
  if (own_transaction_) Result(PQexec(conn_, "ROLLBACK"));
  else if (cursor_open_) Result(PQexec(conn_, "CLOSE kadrun_events"));
}

bool CentralSource::open(const std::string& conninfo, std::string* error) {
  if (!check_conninfo(conninfo, error)) return false;
  origin_ = "central database " + describe_conninfo(conninfo);
  // A report's queries are planned in no time and read by index: compiling
  // them (JIT) would cost more than it saves.
  const char* keys[] = {"connect_timeout", "application_name", "options", "dbname", "client_encoding", nullptr};
  const char* values[] = {"10", "kadrun-report", "-c jit=off", conninfo.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn_) != CONNECTION_OK) {
    *error = "central database " + describe_conninfo(conninfo) + ": " + one_line(PQerrorMessage(conn_));
    return false;
  }
  return start(error);
}

bool CentralSource::open_on(PGconn* connection, const std::string& origin, std::string* error) {
  conn_ = connection;
  borrowed_ = true;
  origin_ = origin;
  return start(error);
}

bool CentralSource::open_on(Database& db, const std::string& origin, std::string* error) {
  return open_on(db.handle(), origin, error);
}

bool CentralSource::start(std::string* error) {
  if (!borrowed_) {
    PQsetNoticeProcessor(
        conn_,
        [](void* self, const char* text) {
          auto* source = static_cast<CentralSource*>(self);
          if (source->notice_) source->notice_("central database: " + one_line(text));
        },
        this);
  }
  if (settings_given_) {
    corrections_known_ = true;
    // The caller's stations, which it read as the role that reads the events.
    visible_ = stations_;
    if (visible_.empty())
      for (const auto& [id, settings] : settings_.stations) visible_.push_back(id);
  } else if (!check_visible_stations(error)) {
    return false;
  }
  const bool apart = selection_.station_after_station;
  if (apart) {
    const auto shares = static_cast<std::size_t>(std::max(1, selection_.shares));
    for (std::size_t i = static_cast<std::size_t>(selection_.share); i < visible_.size(); i += shares)
      share_.push_back(visible_[i]);
    // A share without stations reads nothing (an empty list would be all).
    if (share_.empty()) return true;
  }
  if (selection_.with_settings) {
    if (!settings_given_) {
      if (!read_stations_settings(conn_, apart ? share_ : stations_, corrections_known_, &settings_, error)) {
        *error = origin_ + ": " + *error;
        return false;
      }
      for (const auto& [station, note] : settings_.zone_notes)
        notice_("station '" + station + "': " + note + "; its times are read as UTC");
    }
    // Pairs reach across the range's edges by as much as the longest shift.
    report::PairingRules longest;
    for (const auto& [id, s] : settings_.stations)
      longest.max_shift_hours = std::max(longest.max_shift_hours, s.pairing.max_shift_hours);
    selection_ = report::reading_range(selection_, longest);
  }
  std::vector<std::string> staff;
  for (int s : selection_.staff) staff.push_back(std::to_string(s));
  std::string staff_array = "{";
  for (const std::string& s : staff) staff_array += (staff_array.size() > 1 ? "," : "") + s;
  staff_array += "}";
  const std::string stations = text_array(stations_);
  from_ = selection_.from ? date_text(selection_.from) : "";
  to_ = selection_.to ? date_text(selection_.to) : "";
  staff_array_ = staff_array;
  const char* params[] = {stations.c_str(), selection_.from ? from_.c_str() : nullptr,
                          selection_.to ? to_.c_str() : nullptr, staff_array.c_str()};
  // A database from before corrections holds only records as shipped.
  corrected_ = !selection_.as_shipped && corrections_known_;
  if (apart) {
    query_ = corrected_ ? corrected_rows_query(true, selection_.from != 0, selection_.to != 0, !selection_.staff.empty(),
                                               false, false)
                        : events_query(true, selection_.from != 0, selection_.to != 0, !selection_.staff.empty(), false);
    return send_group(error);
  }
  // A server's read of a few station-days (a page) comes whole in one
  // result and is put in order here: the server's sort of it was more than
  // half of its time, and no cursor's transaction is needed.
  const bool whole = borrowed_ && !stations_.empty() && selection_.from != 0 && selection_.to != 0 &&
                     static_cast<int64_t>(stations_.size()) * (day_number(selection_.to) - day_number(selection_.from) + 1) <=
                         kWholeReadStationDays;
  // The parameters' types (text[], date, date, integer[]) are given, as a
  // query may leave some of them unused.
  const Oid types[] = {1009, 1082, 1082, 1007};
  if (whole) {
    // Planned for its values every time, not kept: a kept plan knows
    // neither the stations nor the days, and on some tables' statistics
    // it read every station's month by the day index (50 ms a page,
    // against 6.5 ms planned for the values).  In text: PostgreSQL writes
    // a value's binary form into a buffer of its own, which for some
    // 150,000 values costs it more than their text.
    stations_numbered_ = corrected_ && !stations_.empty();
    const std::string query =
        corrected_ ? corrected_rows_query(!stations_.empty(), true, true, !selection_.staff.empty(), stations_numbered_,
                                          false)
                   : events_query(!stations_.empty(), true, true, !selection_.staff.empty(), false);
    whole_.reset(PQexecParams(conn_, query.c_str(), 4, types, params, nullptr, nullptr, 0));
    if (PQresultStatus(whole_.get()) != PGRES_TUPLES_OK) {
      *error = "central database: " + one_line(PQresultErrorMessage(whole_.get()));
      return false;
    }
    put_in_order(false);
    return true;
  }
  const std::string query =
      corrected_ ? corrected_rows_query(!stations_.empty(), selection_.from != 0, selection_.to != 0,
                                        !selection_.staff.empty(), false, true)
                 : events_query(!stations_.empty(), selection_.from != 0, selection_.to != 0, !selection_.staff.empty());
  if (borrowed_) {
    // On a server's connection the rows come in batches through a cursor:
    // one result a batch, not one a row, and memory stays bounded.  A
    // cursor's plan is made for all its rows, as the query's would be.
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      Result begin(PQexec(conn_, "BEGIN READ ONLY"));
      if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) {
        *error = "central database: " + one_line(PQresultErrorMessage(begin.get()));
        return false;
      }
      own_transaction_ = true;
    }
    Result set(PQexec(conn_, "SET LOCAL cursor_tuple_fraction = 1"));
    Result declared(PQexecParams(conn_, ("DECLARE kadrun_events NO SCROLL CURSOR FOR " + query).c_str(), 4, types,
                                 params, nullptr, nullptr, 0));
    if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK) {
      *error = "central database: " + one_line(PQresultErrorMessage(declared.get()));
      return false;
    }
    cursor_open_ = true;
    return true;
  }
  if (!PQsendQueryParams(conn_, query.c_str(), 4, types, params, nullptr, nullptr, 0) ||
      !PQsetSingleRowMode(conn_)) {
    *error = "central database: " + one_line(PQerrorMessage(conn_));
    return false;
  }
  return true;
}

void CentralSource::use_settings(StationsSettings settings) {
  settings_ = std::move(settings);
  settings_given_ = true;
}

const report::StationSettings* CentralSource::station_settings(const std::string& station) const {
  const auto it = settings_.stations.find(station);
  return it == settings_.stations.end() ? nullptr : &it->second;
}

std::string CentralSource::payroll_no(const std::string& station, int staff) const {
  const auto it = settings_.payroll_numbers.find({station, staff});
  return it == settings_.payroll_numbers.end() ? std::string() : it->second;
}

bool CentralSource::check_visible_stations(std::string* error) {
  const std::string& where = origin_;
  Result version(PQexec(conn_, "SELECT to_regclass('stations') IS NOT NULL, "
                              "to_regprocedure('effective_events(text[], date, date, integer[])') IS NOT NULL"));
  if (PQresultStatus(version.get()) != PGRES_TUPLES_OK) {
    *error = where + ": " + one_line(PQresultErrorMessage(version.get()));
    return false;
  }
  if (std::string(PQgetvalue(version.get(), 0, 0)) != "t") {
    *error = where + ": no kadrun schema of version " + std::to_string(kForwarderSchemaVersion) +
             " or later there (kadrun sync --create-schema, as the database's owner)";
    return false;
  }
  corrections_known_ = std::string(PQgetvalue(version.get(), 0, 1)) == "t";
  const std::string asked = text_array(stations_);
  const char* params[] = {asked.c_str()};
  Result r(PQexecParams(conn_, kVisibleStations, 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    *error = where + ": " + one_line(PQresultErrorMessage(r.get()));
    return false;
  }
  std::vector<std::string> visible;
  for (int i = 0; i < PQntuples(r.get()); ++i) visible.emplace_back(PQgetvalue(r.get(), i, 0));
  const std::string role = PQuser(conn_);
  // A role that may read nothing would print an empty report as if there
  // were no events: that is a failure, and it says which grant is missing.
  if (visible.empty()) {
    *error = where + ": role '" + role + "' sees " +
             (stations_.empty() ? std::string("no station") : "none of the stations asked for") +
             " (a reporting role is a member of kadrun_reader with its stations in reader_stations)";
    return false;
  }
  // Sources that share the stations say it once.
  if (selection_.share == 0)
    for (const std::string& s : stations_)
      if (std::find(visible.begin(), visible.end(), s) == visible.end())
        notice_("station '" + s + "' is not in the central database or not visible to role '" + role + "'");
  visible_ = std::move(visible);
  return true;
}

// The local time as the query gives it: seconds from 1970-01-01 00:00 on
// the station's clock (cheaper for the server to write than a text).  Rows
// come by time, so most share the day before.
void CentralSource::local_time_of(long long seconds, attendance::LocalDateTime* t) {
  const long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const long long of_day = seconds - days * 86400;
  if (days != last_day_) {
    last_day_ = days;
    last_date_ = attendance::civil_from_days(days);
  }
  *t = last_date_;
  t->hour = static_cast<int>(of_day / 3600);
  t->minute = static_cast<int>(of_day / 60 % 60);
  t->second = static_cast<int>(of_day % 60);
}

std::string_view CentralSource::station_at(PGresult* r, int row) const {
  if (stations_numbered_) {
    const long n = std::strtol(PQgetvalue(r, row, 0), nullptr, 10);
    if (n >= 1 && static_cast<std::size_t>(n) <= stations_.size()) return stations_[static_cast<std::size_t>(n - 1)];
    return {};
  }
  return {PQgetvalue(r, row, 0), static_cast<std::size_t>(PQgetlength(r, row, 0))};
}

uint32_t CentralSource::stream_of(PGresult* r, int row) {
  key_.assign(station_at(r, row));
  key_ += '\0';
  key_.append(PQgetvalue(r, row, 1), static_cast<std::size_t>(PQgetlength(r, row, 1)));
  auto it = std::lower_bound(stream_ids_.begin(), stream_ids_.end(), key_,
                             [](const auto& entry, const std::string& k) { return entry.first < k; });
  if (it != stream_ids_.end() && it->first == key_) return it->second;
  const auto id = static_cast<uint32_t>(streams_.size());
  // A page's read leaves out a name that is its log's own.
  const int name = stations_numbered_ && PQgetisnull(r, row, 7) ? 1 : 7;
  streams_.push_back({std::string(station_at(r, row)), PQgetvalue(r, row, 1), PQgetvalue(r, row, name)});
  stream_ids_.insert(it, {key_, id});
  return id;
}

namespace {

// A NULL generation, offset or correction orders last.
constexpr long long kMissingLast = std::numeric_limits<long long>::max();

long long number_or_last(PGresult* r, int row, int col) {
  return PQgetisnull(r, row, col) ? kMissingLast
                                  : std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

}  // namespace

// A row of a read the server ordered, where a void's row comes just before
// the record it voids: it is kept until the next row, and taken out with
// that record when their keys agree (or names it, with the voided).  False
// when the row gives no event.
bool CentralSource::take_ordered_row(PGresult* r, int row, report::Event* event) {
  const bool mark = corrected_ && PQgetvalue(r, row, 8)[0] == 't';
  bool voided = false;
  if (mark || held_void_.held) {
    key_.assign(station_at(r, row));
    key_ += '\0';
    key_.append(PQgetvalue(r, row, 1), static_cast<std::size_t>(PQgetlength(r, row, 1)));
    const long long seconds = std::strtoll(PQgetvalue(r, row, 5), nullptr, 10), offset = number_or_last(r, row, 6),
                    generation = number_or_last(r, row, 10);
    if (mark) {
      held_void_ = {true, key_, seconds, generation, offset, PQgetvalue(r, row, 9)};
      return false;
    }
    voided = held_void_.key == key_ && held_void_.seconds == seconds && held_void_.generation == generation &&
             held_void_.offset == offset;
    held_void_.held = false;
  }
  if (voided && !selection_.with_voided) return false;
  take_row(r, row, event);
  if (voided) {
    corrections_.push_back({true, held_void_.note});
    event->correction = &corrections_.back();
  }
  return true;
}

void CentralSource::take_row(PGresult* r, int row, report::Event* event) {
  event->stream = stream_of(r, row);
  local_time_of(std::strtoll(PQgetvalue(r, row, 5), nullptr, 10), &event->when);
  event->offset = std::strtoull(PQgetvalue(r, row, 6), nullptr, 10);
  take_fields(r, row, event);
}

void CentralSource::take_fields(PGresult* r, int row, report::Event* event) {
  event->staff = std::atoi(PQgetvalue(r, row, 2));
  event->bay = bay_of(PQgetvalue(r, row, 3));
  event->status = std::atoi(PQgetvalue(r, row, 4));
  event->correction = nullptr;
  if (corrected_ && !PQgetisnull(r, row, 9)) {
    corrections_.push_back({PQgetvalue(r, row, 8)[0] == 't', PQgetvalue(r, row, 9)});
    event->correction = &corrections_.back();
  }
}


// The order the server's ORDER BY gives (see the queries above): local
// time, station, log (bytewise), generation, byte offset, correction, a
// missing one last; `by_station`: station first, then that order, which
// is each station's own events in the same order.  Each station's log is
// ranked once, so that rows are compared by numbers alone.
void CentralSource::put_in_order(bool by_station) {
  PGresult* r = whole_.get();
  const int rows = PQntuples(r);
  std::unordered_map<std::string, uint32_t> log_of;  // "station\0log" -> its number in first-read order
  std::vector<const std::string*> logs;
  whole_order_.clear();
  whole_order_.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    key_.assign(station_at(r, i));
    key_ += '\0';
    key_.append(PQgetvalue(r, i, 1), static_cast<std::size_t>(PQgetlength(r, i, 1)));
    auto [at, added] = log_of.try_emplace(key_, static_cast<uint32_t>(logs.size()));
    if (added) logs.push_back(&at->first);
    whole_order_.push_back({std::strtoll(PQgetvalue(r, i, 5), nullptr, 10), number_or_last(r, i, 10),
                            number_or_last(r, i, 6), number_or_last(r, i, 11), at->second, 0, i});
  }
  // "station\0log" orders as station, then log: no station name holds a NUL.
  std::vector<uint32_t> by_name(logs.size());
  for (uint32_t n = 0; n < by_name.size(); ++n) by_name[n] = n;
  std::sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) { return *logs[a] < *logs[b]; });
  std::vector<uint32_t> rank(logs.size()), station_rank(logs.size());
  uint32_t station = 0;
  for (uint32_t n = 0; n < by_name.size(); ++n) {
    rank[by_name[n]] = n;
    const std::string& key = *logs[by_name[n]];
    if (n > 0) {
      const std::string& before = *logs[by_name[n - 1]];
      if (key.compare(0, key.find('\0'), before, 0, before.find('\0')) != 0) ++station;
    }
    station_rank[by_name[n]] = station;
  }
  for (RowKey& k : whole_order_) {
    k.station = by_station ? station_rank[k.log] : 0;
    k.log = rank[k.log];
  }
  // No two rows share a key: a log's offset and a correction's id are unique.
  std::sort(whole_order_.begin(), whole_order_.end(), [](const RowKey& a, const RowKey& b) {
    if (a.station != b.station) return a.station < b.station;
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.log != b.log) return a.log < b.log;
    if (a.generation != b.generation) return a.generation < b.generation;
    if (a.offset != b.offset) return a.offset < b.offset;
    return a.correction < b.correction;
  });
  // Streams are numbered as they are handed over, as on the other paths.
  whole_streams_.assign(logs.size(), kNoStream);
  whole_next_ = 0;
}

// The next group of this source's stations, asked for without waiting.
bool CentralSource::send_group(std::string* error) {
  if (next_group_ >= share_.size()) return true;
  const std::size_t end = std::min(share_.size(), next_group_ + kStationsPerRead);
  const std::string stations =
      text_array(std::vector<std::string>(share_.begin() + static_cast<std::ptrdiff_t>(next_group_),
                                          share_.begin() + static_cast<std::ptrdiff_t>(end)));
  next_group_ = end;
  const char* params[] = {stations.c_str(), selection_.from ? from_.c_str() : nullptr,
                          selection_.to ? to_.c_str() : nullptr, staff_array_.c_str()};
  const Oid types[] = {1009, 1082, 1082, 1007};
  if (!PQsendQueryParams(conn_, query_.c_str(), 4, types, params, nullptr, nullptr, 0)) {
    *error = "central database: " + one_line(PQerrorMessage(conn_));
    return false;
  }
  group_sent_ = true;
  return true;
}

// The rows of the group under way, in order, once the next one is asked
// for; false when there is none (or it failed, said and marked).
bool CentralSource::take_group() {
  while (group_sent_ && !done_) {
    Result rows(PQgetResult(conn_));
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    group_sent_ = false;
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) {
      notice_("central database: " +
              one_line(rows ? PQresultErrorMessage(rows.get()) : PQerrorMessage(conn_)));
      incomplete_ = done_ = true;
      return false;
    }
    std::string error;
    if (!send_group(&error)) {
      notice_(error);
      incomplete_ = done_ = true;
    }
    whole_ = std::move(rows);
    put_in_order(true);
    if (!whole_order_.empty()) return true;
  }
  return false;
}

bool CentralSource::next(report::Event* event) {
  if (selection_.station_after_station) {
    while (whole_next_ >= whole_order_.size())
      if (!take_group()) return false;
  }
  if (whole_) {
    PGresult* r = whole_.get();
    while (whole_next_ < whole_order_.size()) {
      const RowKey* k = &whole_order_[whole_next_++];
      const RowKey* void_mark = nullptr;
      if (corrected_ && PQgetvalue(r, k->row, 8)[0] == 't') {
        // A void's row comes just before the record it voids; one whose
        // record this read does not hold voids nothing here.
        void_mark = k;
        if (whole_next_ >= whole_order_.size()) break;
        const RowKey& record = whole_order_[whole_next_];
        if (record.station != k->station || record.seconds != k->seconds || record.log != k->log ||
            record.generation != k->generation || record.offset != k->offset || record.correction != kMissingLast)
          continue;
        ++whole_next_;
        if (!selection_.with_voided) continue;
        k = &record;
      }
      uint32_t& stream = whole_streams_[k->log];
      if (stream == kNoStream) stream = stream_of(r, k->row);
      event->stream = stream;
      local_time_of(k->seconds, &event->when);
      event->offset = static_cast<uint64_t>(k->offset);
      take_fields(r, k->row, event);
      if (void_mark != nullptr) {
        corrections_.push_back({true, PQgetvalue(r, void_mark->row, 9)});
        event->correction = &corrections_.back();
      }
      return true;
    }
    return false;
  }
  if (cursor_open_) return next_in_batch(event);
  while (!done_) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      done_ = true;
      break;
    }
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_SINGLE_TUPLE) {
      const bool taken = take_ordered_row(r, 0, event);
      PQclear(r);
      if (taken) return true;
      continue;
    }
    if (status != PGRES_TUPLES_OK) {
      notice_("central database: " + one_line(PQresultErrorMessage(r)));
      incomplete_ = true;
    }
    PQclear(r);
  }
  return false;
}

bool CentralSource::next_in_batch(report::Event* event) {
  constexpr const char* kFetch = "FETCH FORWARD 8192 FROM kadrun_events";
  while (!done_) {
    if (batch_ && batch_row_ < PQntuples(batch_.get())) {
      if (take_ordered_row(batch_.get(), batch_row_++, event)) return true;
      continue;
    }
    batch_.reset(PQexec(conn_, kFetch));
    batch_row_ = 0;
    if (PQresultStatus(batch_.get()) != PGRES_TUPLES_OK) {
      notice_("central database: " + one_line(PQresultErrorMessage(batch_.get())));
      incomplete_ = true;
      done_ = true;
    } else if (PQntuples(batch_.get()) == 0) {
      done_ = true;
    }
  }
  batch_.reset();
  return false;
}

bool approval_states(PGconn* conn, const std::vector<std::string>& stations, int from, int to,
                     std::vector<report::ApprovalState>* states, std::string* why) {
  const std::string asked = text_array(stations), first = date_text(from), last = date_text(to);
  const char* params[] = {asked.c_str(), first.c_str(), last.c_str()};
  Result r(PQexecParams(conn, kApprovalStates, 3, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    *why = "approvals: " + one_line(PQresultErrorMessage(r.get()));
    return false;
  }
  states->clear();
  for (int i = 0; i < PQntuples(r.get()); ++i)
    states->push_back({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)[0] == 't',
                       PQgetvalue(r.get(), i, 2)[0] == 't', PQgetvalue(r.get(), i, 3)});
  return true;
}

// A database from before approvals has none to mark.
bool CentralSource::approval_states(const std::vector<std::string>& stations, int from, int to,
                                    std::vector<report::ApprovalState>* states) {
  states->clear();
  if (!corrections_known_) return true;
  std::string why;
  if (central::approval_states(conn_, stations, from, to, states, &why)) return true;
  failed_ = true;
  say(origin_ + ": " + why);
  return false;
}

std::unique_ptr<report::EventSource> make_central_source(const std::string& conninfo,
                                                         const std::vector<std::string>& stations,
                                                         const report::Selection& selection,
                                                         std::function<void(const std::string&)> notice,
                                                         std::string* error) {
  auto source = std::make_unique<CentralSource>(selection, stations, std::move(notice));
  if (!source->open(conninfo, error)) return nullptr;
  return source;
}

}  // namespace central

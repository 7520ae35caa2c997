#include "web/attendance_views.h"

#include <sys/mman.h>
#include <unistd.h>

#include <deque>

#include "report/command.h"
#include "report/formats.h"
#include "report/output.h"
#include "report/pairing.h"
#include "central/central_source.h"

namespace web {

namespace {

bool check(const Rows& rows, const std::string& what, std::string* why) {
  if (rows.ok()) return true;
  *why = what + ": " + rows.error();
  return false;
}

std::bitset<256> status_set(const std::string& array) {
  std::bitset<256> set;
  for (const std::string& s : parse_array(array)) {
    const int n = std::atoi(s.c_str());
    if (n >= 0 && n < 256) set.set(static_cast<std::size_t>(n));
  }
  return set;
}

}  // namespace

bool visible_stations(central::Database& db, bool all, const std::vector<std::string>& user_stations,
                      std::vector<Station>* stations, std::string* why) {
  const Rows r = run(db,
                     "SELECT station, coalesce(time_zone, ''), coalesce(status_in::text, '{}'), "
                     "       coalesce(status_out::text, '{}'), coalesce(max_shift_hours, 16), coalesce(repeat_seconds, 60) "
                     "FROM stations WHERE $1 OR station = ANY($2::text[]) ORDER BY station",
                     {all ? "t" : "f", text_array(user_stations)});
  if (!check(r, "stations", why)) return false;
  stations->clear();
  for (int i = 0; i < r.count(); ++i) {
    Station s;
    s.id = r.at(i, 0);
    s.time_zone = r.at(i, 1);
    s.rules.in = status_set(r.at(i, 2));
    s.rules.out = status_set(r.at(i, 3));
    s.rules.max_shift_hours = std::atoi(r.at(i, 4).c_str());
    s.rules.repeat_seconds = std::atoi(r.at(i, 5).c_str());
    s.has_rules = s.rules.configured();
    stations->push_back(std::move(s));
  }
  return true;
}

// effective_events is a plain SQL function, so the planner inlines it and
// pushes the station and the time bound into both of its halves: the
// records' (station, staff, time) index and the corrections' station index
// serve each station.  The shift bound differs per station, so the dates
// stay open here and the time filter does the bounding.
const char kPresentNowQuery[] =
    "SELECT s.station, e.staff_no, e.name, to_char(e.local_time, 'YYYY-MM-DD HH24:MI:SS'), e.bay "
    "FROM stations s CROSS JOIN LATERAL ( "
    "  SELECT DISTINCT ON (x.staff_no) x.staff_no, x.name, x.local_time, x.bay, x.status "
    "  FROM effective_events($1::text[], NULL, NULL, '{}') x "
    "  WHERE x.station = s.station "
    "    AND x.local_time > web_station_now(s.time_zone) - make_interval(hours => coalesce(s.max_shift_hours, 16)) "
    "    AND (x.status = ANY(s.status_in) OR x.status = ANY(s.status_out)) "
    "  ORDER BY x.staff_no, x.local_time DESC, x.log DESC, x.generation DESC, x.byte_offset DESC) e "
    "WHERE s.station = ANY($1::text[]) AND e.status = ANY(s.status_in) "
    "ORDER BY s.station, 3, e.staff_no";

bool present_now(central::Database& db, const std::vector<std::string>& stations, std::vector<Present>* rows,
                 std::string* why) {
  // The last effective in or out of each staff number within the station's
  // longest shift, in the station's own time; those that are an in are
  // present.  An added punch sorts before a shipped one at the same second.
  const Rows r = run(db, kPresentNowQuery, {text_array(stations)});
  if (!check(r, "present now", why)) return false;
  rows->clear();
  for (int i = 0; i < r.count(); ++i)
    rows->push_back({r.at(i, 0), r.at(i, 2), r.at(i, 3), r.at(i, 4), std::atoi(r.at(i, 1).c_str())});
  return true;
}

namespace {

// Events read once, handed over again as often as asked: the CSV and the
// timelines pair the same events without a second trip to the database.
class Replay : public report::EventSource {
 public:
  explicit Replay(report::EventSource& from) {
    // An event's correction is held by its source, which goes before the
    // replay does: keep a copy of each and point the events at it.
    report::Event e;
    while (from.next(&e)) {
      if (e.correction != nullptr) e.correction = &corrections_.emplace_back(*e.correction);
      events_.push_back(e);
    }
    for (uint32_t i = 0; i < from.stream_count(); ++i) streams_.push_back(from.stream(i));
    origin_ = from.origin();
    incomplete_ = from.incomplete();
  }
  void rewind() { next_ = 0; }
  bool next(report::Event* event) override {
    if (next_ == events_.size()) return false;
    *event = events_[next_++];
    return true;
  }
  const report::Stream& stream(uint32_t id) const override { return streams_[id]; }
  uint32_t stream_count() const override { return static_cast<uint32_t>(streams_.size()); }
  bool has_stations() const override { return true; }
  std::string origin() const override { return origin_; }
  bool incomplete() const override { return incomplete_; }

 private:
  std::vector<report::Event> events_;
  std::deque<report::Correction> corrections_;  // stable addresses for the events' pointers
  std::vector<report::Stream> streams_;
  std::size_t next_ = 0;
  std::string origin_;
  bool incomplete_ = false;
};

}  // namespace

bool days_csv(central::Database& db, const Station& station, const report::Selection& range, std::string* csv,
              Timelines* timelines, std::string* why) {
  std::string notices;
  auto notice = [&](const std::string& line) { notices += line + "\n"; };
  std::unique_ptr<Replay> events;
  {
    // As `kadrun report days` reads them: the voided records too, for the remarks that name them.
    report::Selection reading = report::reading_range(range, station.rules);
    reading.with_voided = true;
    central::CentralSource source(reading, std::vector<std::string>{station.id}, notice);
    if (!source.open_on(db.handle(), "central database", why)) return false;
    events = std::make_unique<Replay>(source);
  }
  // The report writes to a descriptor: an anonymous file in memory.
  const int fd = memfd_create("kadrun-web-days", MFD_CLOEXEC);
  if (fd < 0) {
    *why = "cannot make room for the report";
    return false;
  }
  report::Sink sink(fd);
  report::Heading heading;
  report::write_report(report::Kind::days, report::Format::csv, *events, range, station.rules, heading, sink, [] {});
  bool ok = !sink.failed() && !events->incomplete();
  csv->clear();
  if (ok) {
    const off_t size = lseek(fd, 0, SEEK_END);
    csv->resize(static_cast<std::size_t>(size));
    ok = pread(fd, csv->data(), csv->size(), 0) == size;
  }
  close(fd);
  if (!ok) {
    *why = notices.empty() ? std::string("the report could not be made") : notices;
    return false;
  }
  if (timelines != nullptr) {
    timelines->clear();
    events->rewind();
    report::DaysBuilder days(station.rules, true);
    report::Event e;
    while (events->next(&e)) days.add(e);
    days.finish();
    for (const report::Employee& emp : days.employees())
      for (const report::Mark& m : emp.marks)
        if ((range.from == 0 || m.date >= range.from) && (range.to == 0 || m.date <= range.to))
          (*timelines)[{emp.staff, events->stream(emp.stream).name, m.date}].push_back(m);
  }
  return true;
}

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// A correction's note, "out 17:00:00 added by anna: ...": never an open
// item, whatever words its reason has.
bool is_correction_note(const std::string& item) {
  const std::size_t space = item.rfind("status ", 0) == 0 ? item.find(' ', 7) : item.find(' ');
  if (space == std::string::npos || item.size() < space + 20) return false;
  return item.compare(space + 9, 10, " added by ") == 0 || item.compare(space + 9, 11, " voided by ") == 0;
}

}  // namespace

std::vector<OpenItem> open_items(const std::string& remarks) {
  std::vector<OpenItem> items;
  std::size_t start = 0;
  while (start < remarks.size()) {
    auto end = remarks.find("; ", start);
    if (end == std::string::npos) end = remarks.size();
    const std::string item = remarks.substr(start, end - start);
    start = end + 2;
    auto has = [&](const char* s) { return item.find(s) != std::string::npos; };
    if (has(" ends the shift begun ") || is_correction_note(item)) continue;
    std::string kind = has(" without out within ")   ? "longer than the longest shift"
                       : has(" without out")         ? "in without out"
                       : has(" without in")          ? "out without in"
                       : has(" repeated at ")        ? "repeat"
                       : has("(clock change)")       ? "clock change"
                                                     : "other";
    items.push_back({kind, item});
  }
  return items;
}

bool station_health(central::Database& db, const std::vector<std::string>& stations, int stale_minutes,
                    std::vector<StationHealth>* rows, std::string* why) {
  const Rows r = run(db,
                     "SELECT s.station, coalesce(s.time_zone, ''), "
                     "       coalesce(to_char(s.last_record_local, 'YYYY-MM-DD HH24:MI:SS'), ''), "
                     "       coalesce(to_char(s.last_record_at, 'YYYY-MM-DD HH24:MI:SS TZH'), ''), "
                     "       coalesce(to_char(s.last_contact, 'YYYY-MM-DD HH24:MI:SS TZH'), ''), "
                     "       coalesce(s.program_version, ''), "
                     "       (SELECT count(*) FROM events e WHERE e.station = s.station "
                     "          AND e.local_time >= web_station_now(s.time_zone)::date), "
                     "       coalesce(s.register_size, 0), "
                     "       s.last_contact IS NULL OR s.last_contact < now() - make_interval(mins => $2) "
                     "FROM stations s WHERE s.station = ANY($1::text[]) ORDER BY s.station",
                     {text_array(stations), std::to_string(stale_minutes)});
  if (!check(r, "stations", why)) return false;
  rows->clear();
  for (int i = 0; i < r.count(); ++i) {
    StationHealth h;
    h.id = r.at(i, 0);
    h.time_zone = r.at(i, 1);
    h.last_record_local = r.at(i, 2);
    h.last_record_at = r.at(i, 3);
    h.last_contact = r.at(i, 4);
    h.program_version = r.at(i, 5);
    h.records_today = std::atol(r.at(i, 6).c_str());
    h.employees = std::atol(r.at(i, 7).c_str());
    h.stale = r.at(i, 8) == "t";
    rows->push_back(std::move(h));
  }
  return true;
}

}  // namespace web

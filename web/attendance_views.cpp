#include "web/attendance_views.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "report/command.h"
#include "report/formats.h"
#include "report/output.h"
#include "report/pairing.h"
#include "report/station_pairing.h"
#include "central/central_source.h"
#include "central/station_settings.h"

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
  const Rows r = run_prepared(db,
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
    s.zone = central::station_zone(s.time_zone, &s.zone_note);
    stations->push_back(std::move(s));
  }
  return true;
}

// Each employee's newest in or out comes from newest_punches, a row for
// each status kept as the records arrive, so that the board over many
// stations reads a few rows an employee.  A timekeeper's standing
// correction within the station's longest shift changes what is newest:
// those employees are read from the effective events instead (a
// plain SQL function, which the planner inlines, pushing the station, the
// staff number and the dates into both of its halves).
const char kPresentNowQuery[] =
    "WITH st AS ( "
    "  SELECT s.station, s.status_in, s.status_out, "
    "         web_station_now(s.time_zone) - make_interval(hours => coalesce(s.max_shift_hours, 16)) AS since "
    "  FROM stations s WHERE s.station = ANY($1::text[])), "
    "corrected AS ( "
    "  SELECT DISTINCT c.station, c.staff_no FROM st JOIN standing_corrections c "
    "    ON c.station = st.station AND c.day >= st.since::date), "
    "newest AS ( "
    "  SELECT DISTINCT ON (p.station, p.staff_no) p.station, p.staff_no, p.name, p.local_time, p.bay, p.status "
    "  FROM st JOIN newest_punches p ON p.station = st.station "
    "  WHERE p.status = ANY(st.status_in) OR p.status = ANY(st.status_out) "
    "  ORDER BY p.station, p.staff_no, p.local_time DESC, p.log DESC, p.generation DESC, p.byte_offset DESC), "
    "recomputed AS ( "
    "  SELECT k.station, e.staff_no, e.name, e.local_time, e.bay, e.status "
    "  FROM corrected k JOIN st ON st.station = k.station CROSS JOIN LATERAL ( "
    "    SELECT x.staff_no, x.name, x.local_time, x.bay, x.status "
    "    FROM effective_events(ARRAY[k.station], st.since::date, NULL, ARRAY[k.staff_no]) x "
    "    WHERE x.local_time > st.since AND (x.status = ANY(st.status_in) OR x.status = ANY(st.status_out)) "
    "    ORDER BY x.local_time DESC, x.log DESC, x.generation DESC NULLS FIRST, x.byte_offset DESC NULLS FIRST "
    "    LIMIT 1) e) "
    "SELECT n.station, n.staff_no, n.name, to_char(n.local_time, 'YYYY-MM-DD HH24:MI:SS'), n.bay "
    "FROM (SELECT * FROM newest WHERE (station, staff_no) NOT IN (SELECT station, staff_no FROM corrected) "
    "      UNION ALL SELECT * FROM recomputed) n JOIN st ON st.station = n.station "
    "WHERE n.local_time > st.since AND n.status = ANY(st.status_in) "
    "ORDER BY n.station, 3, n.staff_no";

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

// The streams of one station's events, numbered from 0, as a report's
// source names them: what the days' writer asks of a source once the
// events were paired.
class StationStreams : public report::EventSource {
 public:
  explicit StationStreams(std::string origin) : origin_(std::move(origin)) {}
  uint32_t add(const report::Stream& s) {
    streams_.push_back(s);
    return static_cast<uint32_t>(streams_.size() - 1);
  }
  bool next(report::Event*) override { return false; }
  const report::Stream& stream(uint32_t id) const override { return streams_[id]; }
  uint32_t stream_count() const override { return static_cast<uint32_t>(streams_.size()); }
  bool has_stations() const override { return true; }
  std::string origin() const override { return origin_; }
  bool incomplete() const override { return false; }

 private:
  std::vector<report::Stream> streams_;
  std::string origin_;
};

}  // namespace

struct StationDays::Paired {
  Paired(const Station& s, std::unique_ptr<report::DaysBuilder> builder)
      : station(&s), streams("central database"), days(std::move(builder)) {}
  const Station* station;
  StationStreams streams;
  std::unique_ptr<report::DaysBuilder> days;
};

StationDays::StationDays() = default;
StationDays::~StationDays() = default;

bool StationDays::read(central::Database& db, const std::vector<const Station*>& stations,
                       const report::Selection& range, std::string* why) {
  parts_.clear();
  rows_.clear();
  range_ = range;
  if (stations.empty()) return true;
  std::vector<std::string> ids;
  for (const Station* s : stations) ids.push_back(s->id);
  std::string notices;
  auto notice = [&](const std::string& line) { notices += (notices.empty() ? "" : "; ") + line; };
  report::Selection reading = range;
  reading.with_voided = true;     // the days name the voided records, as the report's do
  reading.with_settings = true;   // each station paired by its own, as the report pairs it
  central::CentralSource source(reading, ids, notice);
  // The stations' rules and zones as the page read them.
  central::StationsSettings settings;
  for (const Station* s : stations) {
    report::StationSettings& given = settings.stations[s->id];
    given.pairing = s->rules;
    given.zone = s->zone;
  }
  source.use_settings(std::move(settings));
  if (!source.open_on(db, "central database", why)) return false;
  // The report's own pairing over stations, so that a page and its CSV
  // are the rows `kadrun report days --database` gives.
  attendance::LocalTimeZone process_zone;  // for none: every station has a zone here
  std::vector<report::PairedStation> paired =
      report::pair_by_station(source, range, {true, false, true}, process_zone, nullptr);
  if (source.incomplete() || source.failed()) {
    *why = notices.empty() ? std::string("the events could not be read whole") : notices;
    return false;
  }
  std::map<std::string, report::PairedStation*> by_id;
  for (report::PairedStation& p : paired) by_id[p.station] = &p;
  for (const Station* s : stations) {
    const auto found = by_id.find(s->id);
    if (found == by_id.end()) {  // no events: no rows, and the CSV's header
      auto none = std::make_unique<report::DaysBuilder>(s->rules, true, s->zone);
      none->finish();
      parts_.push_back(std::make_unique<Paired>(*s, std::move(none)));
      continue;
    }
    report::PairedStation& p = *found->second;
    parts_.push_back(std::make_unique<Paired>(*s, std::move(p.days)));
    // The builder numbers its streams from 0, as the station's own source.
    for (const uint32_t id : p.streams) parts_.back()->streams.add(source.stream(id));
  }
  for (auto& part : parts_) {
    auto& emps = part->days->employees();
    const std::vector<uint32_t> order = report::employee_order(*part->days, part->streams);
    // By date, then in the report's order of employees.
    std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>> keyed;  // date, (rank, row)
    for (uint32_t rank = 0; rank < order.size(); ++rank) {
      const auto& days = emps[order[rank]].rows;
      for (uint32_t r = 0; r < days.size(); ++r)
        if ((range.from == 0 || days[r].date >= range.from) && (range.to == 0 || days[r].date <= range.to))
          keyed.push_back({days[r].date, {rank, r}});
    }
    std::sort(keyed.begin(), keyed.end());
    for (const auto& [date, at] : keyed) {
      const report::Employee& emp = emps[order[at.first]];
      rows_.push_back({part->station, part->days.get(), &emp, &part->streams.stream(emp.stream).name,
                       &emp.rows[at.second]});
    }
  }
  return true;
}

std::span<const report::Mark> StationDays::marks(const Row& row) const {
  const auto& marks = row.employee->marks;  // by date
  const int date = row.day->date;
  auto first = std::lower_bound(marks.begin(), marks.end(), date,
                                [](const report::Mark& m, int d) { return m.date < d; });
  auto last = first;
  while (last != marks.end() && last->date == date) ++last;
  return {first, static_cast<std::size_t>(last - first)};
}

std::vector<const report::RemarkItem*> StationDays::open_items(const Row& row) {
  std::vector<const report::RemarkItem*> items;
  for (const report::RemarkItem& item : row.days->remark_items(*row.day))
    if (item.exception) items.push_back(&item);
  return items;
}

bool StationDays::csv(std::string* out, std::string* why) {
  out->clear();
  for (auto& part : parts_) {
    // The report writes to a descriptor: an anonymous file in memory.
    const int fd = memfd_create("kadrun-web-days", MFD_CLOEXEC);
    if (fd < 0) {
      *why = "cannot make room for the report";
      return false;
    }
    report::Sink sink(fd);
    report::write_days(report::Format::csv, *part->days, part->streams, range_, report::Heading{}, sink);
    std::string text;
    bool ok = !sink.failed();
    if (ok) {
      const off_t size = lseek(fd, 0, SEEK_END);
      text.resize(static_cast<std::size_t>(size));
      ok = pread(fd, text.data(), text.size(), 0) == size;
    }
    close(fd);
    if (!ok) {
      *why = "the report could not be made";
      return false;
    }
    // One header for all.
    if (!out->empty()) text.erase(0, text.find('\n') + 1);
    *out += text;
  }
  return true;
}

const char* open_item_kind(report::RemarkKind kind) {
  switch (kind) {
    case report::RemarkKind::in_without_out: return "in without out";
    case report::RemarkKind::out_without_in: return "out without in";
    case report::RemarkKind::longer_than_shift: return "longer than the longest shift";
    case report::RemarkKind::repeat: return "repeat";
    case report::RemarkKind::clock_change: return "clock change";
    case report::RemarkKind::correction: return "correction";
    case report::RemarkKind::shift_end: return "end of a shift";
  }
  return "other";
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

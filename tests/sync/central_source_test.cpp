// The central source hands over the same events in the same order however
// it reads them: a report's own connection (ordered by the server), a
// server's connection reading a few station-days whole (ordered by the
// program) and one reading many through a cursor; and, station after
// station, each station's events in that order.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "central/central_source.h"
#include "central/database.h"
#include "support/postgres/pg_server.h"
#include "support/postgres/schema_database.h"

namespace {

// Every event of `source` as "station/log[=name] when offset [note]", the
// name where it is not the log's.
std::vector<std::string> events_of(central::CentralSource& source) {
  std::vector<std::string> out;
  report::Event e;
  while (source.next(&e)) {
    const report::Stream& s = source.stream(e.stream);
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", e.when.year, e.when.month, e.when.day,
                  e.when.hour, e.when.minute, e.when.second);
    out.push_back(s.station + "/" + s.log + (s.name != s.log ? "=" + s.name : "") + " " + when + " " +
                  std::to_string(e.offset) +
                  (e.correction ? " " + e.correction->note : ""));
  }
  EXPECT_FALSE(source.incomplete());
  return out;
}

// "station/log when ..." by station, in the order given.
std::map<std::string, std::vector<std::string>> by_station(const std::vector<std::string>& events) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& e : events) out[e.substr(0, e.find('/'))].push_back(e);
  return out;
}

TEST(CentralSource, EveryWayOfReadingGivesTheEventsInOneOrder) {
  pgtest::Server& pg = pgtest::shared_server();
  std::string db, why;
  central::Database owner;
  ASSERT_TRUE(pgtest::schema_database(pg, "central_source_order", &db, &owner, &why)) << why;
  // Ties in the second on every key of the order: two stations, logs whose
  // order by bytes ("B" before "a") is not a language's, two generations of
  // one log, an added punch and a voided record in the same second; one
  // employee's name is not their log's.
  ASSERT_TRUE(pg.exec(db,
                      "INSERT INTO stations (station) VALUES ('door-1'), ('door-2');"
                      "INSERT INTO events (station, log, generation, byte_offset, length, raw, staff_no, name, bay, "
                      "                    status, local_time) VALUES "
                      " ('door-2', 'A', 0, 0, 1, 'r', 3, 'Ann', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'a', 0, 0, 1, 'r', 1, 'a', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'B', 1, 0, 1, 'r', 2, 'B', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'B', 0, 28, 1, 'r', 2, 'B', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'B', 0, 0, 1, 'r', 2, 'B', 'R&D', 2, '2026-12-01 07:59:59'),"
                      " ('door-1', 'a', 0, 28, 1, 'r', 1, 'a', 'R&D', 2, '2026-12-01 16:00:00'),"
                      " ('door-2', 'A', 0, 28, 1, 'r', 3, 'Ann', 'R&D', 2, '2026-12-02 16:00:00');"
                      "INSERT INTO corrections (station, staff_no, kind, day, added_time, added_status, added_bay, "
                      "                         added_log, added_name, reason, made_by, address) VALUES "
                      " ('door-1', 1, 'add', '2026-12-01', '2026-12-01 08:00:00', 2, ' ', 'a', 'a', 'second', 'anna', 'x'),"
                      " ('door-1', 1, 'add', '2026-12-01', '2026-12-01 08:00:00', 3, ' ', 'a', 'a', 'first', 'anna', 'x');"
                      "INSERT INTO corrections (station, staff_no, kind, day, voided_log, voided_generation, "
                      "                         voided_offset, voided_time, reason, made_by, address) VALUES "
                      " ('door-1', 2, 'void', '2026-12-01', 'B', 0, 28, '2026-12-01 08:00:00', 'wrong', 'anna', 'x'),"
                      // Withdrawn: the record stands as shipped.
                      " ('door-1', 1, 'void', '2026-12-01', 'a', 0, 28, '2026-12-01 16:00:00', 'oops', 'anna', 'x');"
                      "INSERT INTO corrections (station, staff_no, kind, day, withdrawn_id, reason, made_by, address) "
                      "SELECT 'door-1', 1, 'withdraw', '2026-12-01', id, 'undo', 'anna', 'x' FROM corrections "
                      " WHERE reason = 'oops'",
                      &why))
      << why;

  // The effective events alone, and with the voided ones named beside them.
  for (const bool with_voided : {true, false}) {
  SCOPED_TRACE(with_voided ? "with the voided" : "effective only");
  report::Selection days;
  days.from = 20261201;
  days.to = 20261202;
  days.with_voided = with_voided;
  const std::vector<std::string> stations = {"door-1", "door-2"};
  auto notice = [](const std::string& line) { ADD_FAILURE() << line; };

  central::CentralSource own(days, stations, notice);
  ASSERT_TRUE(own.open(pg.conninfo(db), &why)) << why;
  const std::vector<std::string> by_server = events_of(own);
  // The database's own definition of the effective events, in the same
  // order and form: the program's reading must not drift from it.
  const std::string voided_too =
      with_voided ? " UNION ALL SELECT *, 'voided by ' FROM voided_events('{door-1,door-2}', '2026-11-30', "
                    "'2026-12-03', '{}')"
                  : "";
  const central::Result defined(PQexec(
      owner.handle(),
      ("SELECT station || '/' || log || CASE WHEN name <> log THEN '=' || name ELSE '' END || ' ' || "
       "       to_char(local_time, 'YYYY-MM-DD HH24:MI:SS') || ' ' || coalesce(byte_offset, 0) || "
       "       coalesce(' ' || kind || corrected_by || ': ' || reason, '') "
       "FROM (SELECT *, 'added by ' AS kind FROM effective_events('{door-1,door-2}', '2026-11-30', '2026-12-03', '{}')" +
       voided_too +
       ") x ORDER BY local_time, station COLLATE \"C\", log COLLATE \"C\", generation NULLS LAST, "
       "byte_offset NULLS LAST, correction NULLS LAST")
          .c_str()));
  ASSERT_TRUE(defined.ok()) << defined.error();
  std::vector<std::string> as_defined;
  for (int i = 0; i < defined.count(); ++i) as_defined.push_back(defined.at(i, 0));
  EXPECT_EQ(by_server, as_defined);
  ASSERT_EQ(by_server.size(), with_voided ? 9u : 8u);
  EXPECT_EQ(by_server[0], "door-1/B 2026-12-01 07:59:59 0");
  EXPECT_EQ(by_server[1], with_voided ? "door-1/B 2026-12-01 08:00:00 28 voided by anna: wrong"
                                      : "door-1/B 2026-12-01 08:00:00 0");
  EXPECT_EQ(by_server.back(), "door-2/A=Ann 2026-12-02 16:00:00 28");
  EXPECT_NE(std::find(by_server.begin(), by_server.end(), "door-1/a 2026-12-01 16:00:00 28"), by_server.end());

  // A few station-days: read whole and put in order by the program.
  central::CentralSource whole(days, stations, notice);
  ASSERT_TRUE(whole.open_on(owner.handle(), "central database", &why)) << why;
  EXPECT_EQ(events_of(whole), by_server);

  // A page's read, its stations' settings given: the connection's kept
  // statement, run past the point where PostgreSQL keeps a generic plan.
  for (int run = 0; run < 7; ++run) {
    central::CentralSource page(days, stations, notice);
    central::StationsSettings settings;
    for (const std::string& s : stations) settings.stations[s];
    page.use_settings(std::move(settings));
    ASSERT_TRUE(page.open_on(owner, "central database", &why)) << why;
    EXPECT_EQ(events_of(page), by_server) << "run " << run;
  }

  // More than a whole read takes: through a cursor, ordered by the server.
  report::Selection long_range = days;
  long_range.from = 20250101;
  central::CentralSource batched(long_range, stations, notice);
  ASSERT_TRUE(batched.open_on(owner.handle(), "central database", &why)) << why;
  EXPECT_EQ(events_of(batched), by_server);

  // Station after station, ordered by the program too.
  report::Selection apart = days;
  apart.station_after_station = true;
  central::CentralSource each(apart, stations, notice);
  ASSERT_TRUE(each.open(pg.conninfo(db), &why)) << why;
  EXPECT_EQ(by_station(events_of(each)), by_station(by_server));
  }
}

TEST(CentralSource, StationAfterStationEachStationInOrderEveryEventOnce) {
  pgtest::Server& pg = pgtest::shared_server();
  std::string db, why;
  central::Database owner;
  ASSERT_TRUE(pgtest::schema_database(pg, "central_source_apart", &db, &owner, &why)) << why;
  // More stations than one statement reads, their events interleaved in
  // time, ties within a station, a voided record and an added punch.
  std::string fill = "INSERT INTO stations (station) SELECT 'st-' || s FROM generate_series(1, 9) s;"
                     "INSERT INTO events (station, log, generation, byte_offset, length, raw, staff_no, name, bay, "
                     "                    status, local_time) "
                     "SELECT 'st-' || s, l, 0, k * 28, 1, 'r', 1, l, 'R&D', 1 + k % 2, "
                     "       '2026-12-01 08:00'::timestamp + (k / 2) * interval '1 hour' "
                     "  FROM generate_series(1, 9) s, unnest(ARRAY['B', 'a']) l, generate_series(0, 5) k;"
                     "INSERT INTO corrections (station, staff_no, kind, day, added_time, added_status, added_bay, "
                     "                         added_log, added_name, reason, made_by, address) VALUES "
                     " ('st-3', 1, 'add', '2026-12-01', '2026-12-01 08:00:00', 3, ' ', 'a', 'a', 'added', 'anna', 'x');"
                     "INSERT INTO corrections (station, staff_no, kind, day, voided_log, voided_generation, "
                     "                         voided_offset, voided_time, reason, made_by, address) VALUES "
                     " ('st-7', 1, 'void', '2026-12-01', 'B', 0, 28, '2026-12-01 08:00:00', 'wrong', 'anna', 'x')";
  ASSERT_TRUE(pg.exec(db, fill, &why)) << why;
  report::Selection days;
  days.from = 20261201;
  days.to = 20261201;
  days.with_voided = true;
  auto notice = [](const std::string& line) { ADD_FAILURE() << line; };
  central::CentralSource ordered(days, {}, notice);
  ASSERT_TRUE(ordered.open(pg.conninfo(db), &why)) << why;
  const auto expected = by_station(events_of(ordered));
  ASSERT_EQ(expected.size(), 9u);

  // One source, and shares of the stations, one of them with none.
  for (const int shares : {1, 4, 12}) {
    SCOPED_TRACE("shares " + std::to_string(shares));
    std::vector<std::string> all;
    for (int share = 0; share < shares; ++share) {
      report::Selection apart = days;
      apart.station_after_station = true;
      apart.share = share;
      apart.shares = shares;
      central::CentralSource source(apart, {}, notice);
      // The first on a borrowed connection, the others on their own.
      ASSERT_TRUE(share == 0 ? source.open_on(owner.handle(), "central database", &why)
                             : source.open(pg.conninfo(db), &why))
          << why;
      const std::vector<std::string> events = events_of(source);
      // Station after station: none comes back once another began.
      for (std::size_t i = 1; i < events.size(); ++i) {
        const std::string station = events[i].substr(0, events[i].find('/'));
        if (station != events[i - 1].substr(0, events[i - 1].find('/'))) {
          for (std::size_t j = 0; j < i; ++j) EXPECT_NE(events[j].substr(0, events[j].find('/')), station);
        }
      }
      all.insert(all.end(), events.begin(), events.end());
    }
    EXPECT_EQ(by_station(all), expected);
  }

  // Left before its end, a borrowed connection is ready for its next statement.
  {
    report::Selection apart = days;
    apart.station_after_station = true;
    central::CentralSource source(apart, {}, notice);
    ASSERT_TRUE(source.open_on(owner.handle(), "central database", &why)) << why;
    report::Event e;
    ASSERT_TRUE(source.next(&e));
  }
  const central::Result r(PQexec(owner.handle(), "SELECT count(*) FROM stations"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.at(0, 0), "9");
}

}  // namespace

// The central source hands over the same events in the same order however
// it reads them: a report's own connection (ordered by the server), a
// server's connection reading a few station-days whole (ordered by the
// program) and one reading many through a cursor.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <vector>

#include "central/central_source.h"
#include "central/database.h"
#include "support/postgres/pg_server.h"

namespace {

// Every event of `source` as "station/log when offset [note]".
std::vector<std::string> events_of(central::CentralSource& source) {
  std::vector<std::string> out;
  report::Event e;
  while (source.next(&e)) {
    const report::Stream& s = source.stream(e.stream);
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", e.when.year, e.when.month, e.when.day,
                  e.when.hour, e.when.minute, e.when.second);
    out.push_back(s.station + "/" + s.log + " " + when + " " + std::to_string(e.offset) +
                  (e.correction ? " " + e.correction->note : ""));
  }
  EXPECT_FALSE(source.incomplete());
  return out;
}

TEST(CentralSource, EveryWayOfReadingGivesTheEventsInOneOrder) {
  pgtest::Server& pg = pgtest::shared_server();
  ASSERT_TRUE(pg.ok()) << pg.failure();
  const std::string db = pg.create_database("central_source_order");
  central::Database owner;
  central::Database::SchemaChange change;
  std::string why;
  ASSERT_TRUE(owner.connect(pg.conninfo(db), &why)) << why;
  ASSERT_TRUE(owner.create_schema(&change, &why)) << why;
  // Ties in the second on every key of the order: two stations, logs whose
  // order by bytes ("B" before "a") is not a language's, two generations of
  // one log, an added punch and a voided record in the same second.
  ASSERT_TRUE(pg.exec(db,
                      "INSERT INTO stations (station) VALUES ('door-1'), ('door-2');"
                      "INSERT INTO events (station, log, generation, byte_offset, length, raw, staff_no, name, bay, "
                      "                    status, local_time) VALUES "
                      " ('door-2', 'A', 0, 0, 1, 'r', 3, 'A', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'a', 0, 0, 1, 'r', 1, 'a', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'B', 1, 0, 1, 'r', 2, 'B', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'B', 0, 28, 1, 'r', 2, 'B', 'R&D', 1, '2026-12-01 08:00:00'),"
                      " ('door-1', 'B', 0, 0, 1, 'r', 2, 'B', 'R&D', 2, '2026-12-01 07:59:59'),"
                      " ('door-1', 'a', 0, 28, 1, 'r', 1, 'a', 'R&D', 2, '2026-12-01 16:00:00'),"
                      " ('door-2', 'A', 0, 28, 1, 'r', 3, 'A', 'R&D', 2, '2026-12-02 16:00:00');"
                      "INSERT INTO corrections (station, staff_no, kind, day, added_time, added_status, added_bay, "
                      "                         added_log, added_name, reason, made_by, address) VALUES "
                      " ('door-1', 1, 'add', '2026-12-01', '2026-12-01 08:00:00', 2, ' ', 'a', 'a', 'second', 'anna', 'x'),"
                      " ('door-1', 1, 'add', '2026-12-01', '2026-12-01 08:00:00', 3, ' ', 'a', 'a', 'first', 'anna', 'x');"
                      "INSERT INTO corrections (station, staff_no, kind, day, voided_log, voided_generation, "
                      "                         voided_offset, voided_time, reason, made_by, address) VALUES "
                      " ('door-1', 2, 'void', '2026-12-01', 'B', 0, 28, '2026-12-01 08:00:00', 'wrong', 'anna', 'x')",
                      &why))
      << why;

  report::Selection days;
  days.from = 20261201;
  days.to = 20261202;
  days.with_voided = true;
  const std::vector<std::string> stations = {"door-1", "door-2"};
  auto notice = [](const std::string& line) { ADD_FAILURE() << line; };

  central::CentralSource own(days, stations, notice);
  ASSERT_TRUE(own.open(pg.conninfo(db), &why)) << why;
  const std::vector<std::string> by_server = events_of(own);
  ASSERT_EQ(by_server.size(), 9u);
  EXPECT_EQ(by_server[0], "door-1/B 2026-12-01 07:59:59 0");
  EXPECT_EQ(by_server[1], "door-1/B 2026-12-01 08:00:00 28 voided by anna: wrong");
  EXPECT_EQ(by_server[2], "door-1/B 2026-12-01 08:00:00 0");

  // A few station-days: read whole and put in order by the program.
  central::CentralSource whole(days, stations, notice);
  ASSERT_TRUE(whole.open_on(owner.handle(), "central database", &why)) << why;
  EXPECT_EQ(events_of(whole), by_server);

  // More than a whole read takes: through a cursor, ordered by the server.
  report::Selection long_range = days;
  long_range.from = 20250101;
  central::CentralSource batched(long_range, stations, notice);
  ASSERT_TRUE(batched.open_on(owner.handle(), "central database", &why)) << why;
  EXPECT_EQ(events_of(batched), by_server);
}

}  // namespace

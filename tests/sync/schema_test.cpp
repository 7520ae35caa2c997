// The central schema on a real server: applying it is idempotent, and a
// station's role reaches only its own station's rows.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "support/postgres/pg_server.h"
#include "central/database.h"

namespace {

pgtest::Server& server() {
  pgtest::Server& s = pgtest::shared_server();
  EXPECT_TRUE(s.ok()) << s.failure();
  return s;
}

// Runs one statement as `conninfo`'s role; "" on success, else the SQLSTATE.
std::string run_as(const std::string& conninfo, const std::string& sql, int* affected = nullptr) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    return "connect: " + why;
  }
  PGresult* r = PQexec(conn, sql.c_str());
  std::string state;
  const auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    state = code ? code : "error";
  } else if (affected) {
    *affected = status == PGRES_TUPLES_OK ? PQntuples(r) : std::atoi(PQcmdTuples(r));
  }
  PQclear(r);
  PQfinish(conn);
  return state;
}

TEST(CentralSchema, AppliesTwiceAndRecordsItsVersion) {
  pgtest::Server& s = server();
  ASSERT_TRUE(s.ok());
  const std::string db = s.create_database("schema_twice");
  for (int round = 0; round < 2; ++round) {
    central::Database d;
    std::string why;
    central::Database::SchemaChange change;
    ASSERT_TRUE(d.connect(s.conninfo(db), &why)) << why;
    ASSERT_TRUE(d.create_schema(&change, &why)) << "round " << round << ": " << why;
    int version = -1;
    ASSERT_TRUE(d.schema_version(&version, &why)) << why;
    EXPECT_EQ(version, 1);
  }
  EXPECT_EQ(s.query_value(db, "SELECT count(*) FROM pg_policies WHERE tablename = 'events'"), "2");
  EXPECT_EQ(s.query_value(db, "SELECT count(*) FROM kadrun_schema_version"), "1");
}

TEST(CentralSchema, StationRoleReachesOnlyItsOwnStation) {
  pgtest::Server& s = server();
  ASSERT_TRUE(s.ok());
  const std::string db = s.create_database("schema_roles");
  central::Database d;
  std::string why;
  central::Database::SchemaChange change;
  ASSERT_TRUE(d.connect(s.conninfo(db), &why)) << why;
  ASSERT_TRUE(d.create_schema(&change, &why)) << why;
  ASSERT_TRUE(s.exec(db,
                     "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'door1') THEN "
                     "CREATE ROLE door1 LOGIN IN ROLE kadrun_station; END IF; END $$;"
                     "INSERT INTO station_roles VALUES ('door1', 'door-1');"
                     "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time)"
                     " VALUES ('door-2', 'CLERK', 0, 3, 'abc', 17, 'CLERK', 'R&D', 2, '2004-03-03 09:05:07');"
                     "INSERT INTO employees (station, position, staff_no, name) VALUES ('door-2', 1, '17', 'CLERK')",
                     &why))
      << why;
  const std::string door1 = s.conninfo_as("door1", db);
  const std::string row =
      " (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time)"
      " VALUES ('%s', 'CLERK', 30, 3, 'abc', 17, 'CLERK', 'R&D', 2, '2004-03-03 09:05:07')";
  auto insert_for = [&](const std::string& station) {
    std::string sql = "INSERT INTO events" + row;
    sql.replace(sql.find("%s"), 2, station);
    return sql;
  };
  struct Case {
    const char* what;
    std::string sql;
    std::string sqlstate;  // "" when allowed
    int rows;              // rows seen or changed when allowed
  };
  const Case cases[] = {
      {"insert its own station's record", insert_for("door-1"), "", 1},
      {"insert another station's record", insert_for("door-2"), "42501", 0},
      {"read: only its own rows", "SELECT * FROM events", "", 1},
      {"change a record", "UPDATE events SET status = 9", "42501", 0},
      {"delete records", "DELETE FROM events", "42501", 0},
      {"replace another station's employees", "DELETE FROM employees WHERE station = 'door-2'", "", 0},
      {"add an employee to another station",
       "INSERT INTO employees (station, position, staff_no, name) VALUES ('door-2', 2, '18', 'X')", "42501", 0},
      {"add itself to another station", "INSERT INTO station_roles VALUES ('door1', 'door-2')", "42501", 0},
      {"make a table", "CREATE TABLE spare (x int)", "42501", 0},
  };
  for (const Case& c : cases) {
    int rows = -1;
    const std::string state = run_as(door1, c.sql, &rows);
    EXPECT_EQ(state, c.sqlstate) << c.what;
    if (c.sqlstate.empty()) {
      EXPECT_EQ(rows, c.rows) << c.what;
    }
  }
  EXPECT_EQ(s.query_value(db, "SELECT string_agg(station, ',' ORDER BY station) FROM events"), "door-1,door-2");
  EXPECT_EQ(s.query_value(db, "SELECT count(*) FROM employees WHERE station = 'door-2'"), "1");
}

TEST(CentralConninfo, PasswordsAreRefusedAndNeverShown) {
  struct Case {
    const char* conninfo;
    bool accepted;
    const char* shown;
  };
  const Case cases[] = {
      {"host=db.example port=5433 dbname=att user=door1", true, "user=door1 dbname=att host=db.example port=5433"},
      {"service=central", true, "service=central"},
      {"postgresql://door1@db.example/att", true, "user=door1 dbname=att host=db.example"},
      {"host=db.example password=hunter2", false, "host=db.example"},
      {"postgresql://door1:hunter2@db.example/att", false, "user=door1 dbname=att host=db.example"},
      {"host='unterminated", false, ""},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(central::check_conninfo(c.conninfo, &why), c.accepted) << c.conninfo << ": " << why;
    if (!c.accepted) {
      EXPECT_FALSE(why.empty()) << c.conninfo;
    }
    const std::string shown = central::describe_conninfo(c.conninfo);
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
    if (c.shown[0] != '\0') {
      EXPECT_EQ(shown, c.shown) << c.conninfo;
    }
  }
}

}  // namespace

// The central schema on a real server: applying it is idempotent, and a
// station's role reaches only its own station's rows.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "support/postgres/pg_server.h"
#include "support/postgres/schema_database.h"
#include "central/database.h"
#include "central/migrations.h"

namespace {

pgtest::Server& server() {
  pgtest::Server& s = pgtest::shared_server();
  EXPECT_TRUE(s.ok()) << s.failure();
  return s;
}

// Runs one statement as `conninfo`'s role; "" on success, else the SQLSTATE.
std::string run_as(const std::string& conninfo, const std::string& sql) {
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
    EXPECT_EQ(version, central::known_schema_version());
    EXPECT_EQ(change.from, round == 0 ? 0 : central::known_schema_version());
  }
  EXPECT_EQ(s.query_value(db, "SELECT count(*) FROM kadrun_schema_version"),
            std::to_string(central::known_schema_version()));
}

// A station's role holds no privilege on a shared table (any would let it
// LOCK the table and stall every other station): it writes through the
// station functions, for its own station only.
TEST(CentralSchema, StationRoleWritesOnlyThroughTheFunctionsForItsOwnStation) {
  pgtest::Server& s = server();
  std::string db, why;
  central::Database d;
  ASSERT_TRUE(pgtest::schema_database(s, "schema_roles", &db, &d, &why)) << why;
  ASSERT_TRUE(d.add_station("door-1", "door1", "secret-1", &why)) << why;
  ASSERT_TRUE(s.exec(db,
                     "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time)"
                     " VALUES ('door-2', 'CLERK', 0, 3, 'abc', 17, 'CLERK', 'R&D', 2, '2004-03-03 09:05:07');"
                     "INSERT INTO employees (station, position, staff_no, name) VALUES ('door-2', 1, '17', 'CLERK')",
                     &why))
      << why;
  const std::string door1 = s.conninfo_as("door1", db);
  auto ship_for = [](const std::string& station) {
    return "SELECT kadrun_ship_events('" + station +
           "', '{CLERK}', '{30}', '{3}', '{\"\\\\x616263\"}', '{17}', '{CLERK}', '{R&D}', '{2}', "
           "'{\"2004-03-03 09:05:07\"}', '{CLERK}', '{0}', '{33}', NULL)";
  };
  struct Case {
    const char* what;
    std::string sql;
    std::string sqlstate;  // "" when allowed
  };
  const Case cases[] = {
      {"ship its own station's record", ship_for("door-1"), ""},
      {"ship another station's record", ship_for("door-2"), "42501"},
      {"replace its own register", "SELECT kadrun_replace_register('door-1', '{1}', '{17}', '{CLERK}')", ""},
      {"replace another station's register", "SELECT kadrun_replace_register('door-2', '{}', '{}', '{}')", "42501"},
      {"insert a record directly", "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, "
                                   "bay, status, local_time) VALUES ('door-1', 'X', 0, 1, 'a', 1, 'X', ' ', 1, now())",
       "42501"},
      {"read the records", "SELECT count(*) FROM events", "42501"},
      {"delete employees directly", "DELETE FROM employees WHERE station = 'door-1'", "42501"},
      {"lock the employees", "BEGIN; LOCK TABLE employees IN ACCESS EXCLUSIVE MODE; COMMIT", "42501"},
      {"lock the events", "BEGIN; LOCK TABLE events IN ACCESS SHARE MODE; COMMIT", "42501"},
      {"lock the positions", "BEGIN; LOCK TABLE shipped_logs IN ROW EXCLUSIVE MODE; COMMIT", "42501"},
      {"add itself to another station", "INSERT INTO station_roles VALUES ('door1', 'door-2')", "42501"},
      {"onboard a station", "SELECT kadrun_add_station('door-9', 'door9', 'x')", "42501"},
      {"make a table", "CREATE TABLE spare (x int)", "42501"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_as(door1, c.sql), c.sqlstate) << c.what;
  EXPECT_EQ(s.query_value(db, "SELECT string_agg(station || ':' || byte_offset, ',' ORDER BY station) FROM events"),
            "door-1:30,door-2:0");
  EXPECT_EQ(s.query_value(db, "SELECT string_agg(station || ':' || staff_no, ',' ORDER BY station) FROM employees"),
            "door-1:17,door-2:17");
  // A session of the role that leaves a transaction open ends, and with it
  // any row lock it held.
  EXPECT_EQ(s.query_value(db, "SELECT array_to_string(setconfig, ',') FROM pg_db_role_setting "
                              "WHERE setrole = 'door1'::regrole"),
            "idle_in_transaction_session_timeout=60s,lock_timeout=5s,statement_timeout=60s");
}

// A reporting role sees the stations listed for it, or all with '*', and a
// report that can see none fails instead of printing an empty table.
TEST(CentralSchema, ReaderRoleSeesTheStationsGivenToIt) {
  pgtest::Server& s = server();
  std::string db, why;
  central::Database d;
  ASSERT_TRUE(pgtest::schema_database(s, "schema_readers", &db, &d, &why)) << why;
  ASSERT_TRUE(s.exec(db,
                     "CREATE ROLE all_reader LOGIN IN ROLE kadrun_reader;"
                     "CREATE ROLE door_reader LOGIN IN ROLE kadrun_reader;"
                     "CREATE ROLE no_reader LOGIN IN ROLE kadrun_reader;"
                     "CREATE ROLE stranger LOGIN;"
                     "INSERT INTO reader_stations VALUES ('all_reader', '*'), ('door_reader', 'door-1');"
                     "INSERT INTO stations (station) VALUES ('door-1'), ('door-2');"
                     "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time)"
                     " VALUES ('door-1', 'A', 0, 1, 'a', 1, 'A', ' ', 1, '2004-03-03 09:05:07'),"
                     " ('door-2', 'B', 0, 1, 'b', 2, 'B', ' ', 1, '2004-03-03 09:05:08')",
                     &why))
      << why;
  struct Case {
    const char* role;
    const char* visible;
  };
  // The records themselves, and a page's read of both stations.
  const char* reads[] = {
      "SELECT coalesce(string_agg(station, ',' ORDER BY station), '') FROM events",
      "SELECT coalesce(string_agg(('{door-1,door-2}'::text[])[station], ',' ORDER BY station), '') "
      "FROM page_events('{door-1,door-2}', '2004-03-03', '2004-03-03')"};
  for (const Case& c : {Case{"all_reader", "door-1,door-2"}, Case{"door_reader", "door-1"}, Case{"no_reader", ""}}) {
    PGconn* conn = PQconnectdb(s.conninfo_as(c.role, db).c_str());
    for (const char* read : reads) {
      PGresult* r = PQexec(conn, read);
      EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << c.role << ": " << PQerrorMessage(conn);
      if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        EXPECT_STREQ(PQgetvalue(r, 0, 0), c.visible) << c.role << ": " << read;
      }
      PQclear(r);
    }
    PQfinish(conn);
  }
  EXPECT_EQ(run_as(s.conninfo_as("stranger", db), reads[1]), "42501");
  EXPECT_EQ(run_as(s.conninfo_as("door_reader", db), "INSERT INTO reader_stations VALUES ('door_reader', '*')"),
            "42501");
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
      {"host=db.example sslkey=/etc/k.pem sslpassword=hunter2", false, "host=db.example"},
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

// A statement a server sends at every request is prepared once per
// connection.  When the server no longer holds it as prepared -- let go,
// or made stale by a change of its table -- it is prepared again and run,
// not failed; inside a transaction the error stands (the transaction is
// lost anyway) and the next statement after it works.
TEST(CentralDatabase, APreparedStatementTheServerLostIsPreparedAgain) {
  pgtest::Server& s = server();
  ASSERT_TRUE(s.ok());
  const std::string db = s.create_database("prepared_again");
  std::string why;
  ASSERT_TRUE(s.exec(db, "CREATE TABLE t (a integer); INSERT INTO t VALUES (7)", &why)) << why;
  struct Case {
    const char* what;
    const char* between;  // run on the same connection between two uses
    int columns;          // of SELECT * afterwards
  };
  const Case cases[] = {
      {"let go one by one", "DEALLOCATE ALL", 1},
      {"session reset", "DISCARD ALL", 1},
      {"its table changed", "ALTER TABLE t ADD COLUMN b integer DEFAULT 8", 2},
  };
  for (const Case& c : cases) {
    central::Database d;
    ASSERT_TRUE(d.connect(s.conninfo(db), &why)) << why;
    const char* sql = "SELECT * FROM t WHERE a = $1::integer";
    ASSERT_EQ(d.run_prepared(sql, {"7"}).count(), 1) << c.what;
    ASSERT_TRUE(d.exec(c.what, c.between, &why)) << why;
    const central::Result again = d.run_prepared(sql, {"7"});
    ASSERT_TRUE(again.ok()) << c.what << ": " << again.error();
    EXPECT_EQ(again.count(), 1) << c.what;
    EXPECT_EQ(PQnfields(again.get()), c.columns) << c.what;
    EXPECT_EQ(again.at(0, 0), "7") << c.what;
    if (c.columns == 2) {
      ASSERT_TRUE(d.exec(c.what, "ALTER TABLE t DROP COLUMN b", &why)) << why;
    }
  }
  central::Database d;
  ASSERT_TRUE(d.connect(s.conninfo(db), &why)) << why;
  const char* sql = "SELECT a FROM t";
  ASSERT_TRUE(d.run_prepared(sql, {}).ok());
  ASSERT_TRUE(d.exec("begin", "BEGIN", &why)) << why;
  ASSERT_TRUE(d.exec("let go", "DEALLOCATE ALL", &why)) << why;
  const central::Result in_transaction = d.run_prepared(sql, {});
  EXPECT_FALSE(in_transaction.ok());
  EXPECT_EQ(in_transaction.sqlstate(), "26000");
  ASSERT_TRUE(d.exec("rollback", "ROLLBACK", &why)) << why;
  const central::Result after = d.run_prepared(sql, {});
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.at(0, 0), "7");
}

}  // namespace

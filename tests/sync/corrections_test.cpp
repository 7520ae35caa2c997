// Corrections and approvals on a real server: records stay as shipped
// whoever asks, corrections go through the functions the web application
// calls, and an approved period takes none until an admin reopens it.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "central/database.h"
#include "support/postgres/pg_server.h"

namespace {

pgtest::Server& server() {
  pgtest::Server& s = pgtest::shared_server();
  EXPECT_TRUE(s.ok()) << s.failure();
  return s;
}

// What a statement's result came to: "" on success, else "SQLSTATE
// message".  Takes `r`.
std::string result_of(PGresult* r) {
  std::string result;
  const auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    result = std::string(code ? code : "error") + " " + (text ? text : "");
  }
  PQclear(r);
  return result;
}

// What one statement as `conninfo`'s role came to, on a connection of its own.
std::string outcome(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = "connect: " + std::string(PQerrorMessage(conn));
    PQfinish(conn);
    return why;
  }
  std::string result = result_of(PQexec(conn, sql.c_str()));
  PQfinish(conn);
  return result;
}

std::string state_of(const std::string& outcome) { return outcome.substr(0, outcome.find(' ')); }

// Two stations with a day of records each, the web application's login
// role, and its users: a timekeeper of each station, a viewer and an admin.
class Corrections : public ::testing::Test {
 protected:
  void SetUp() override {
    pgtest::Server& s = server();
    ASSERT_TRUE(s.ok());
    db_ = s.create_database("corrections");
    central::Database d;
    std::string why;
    central::Database::SchemaChange change;
    ASSERT_TRUE(d.connect(s.conninfo(db_), &why)) << why;
    ASSERT_TRUE(d.create_schema(&change, &why)) << why;
    ASSERT_TRUE(s.exec(db_,
                       "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'web_app') THEN "
                       "CREATE ROLE web_app LOGIN IN ROLE kadrun_web; END IF; END $$;"
                       "INSERT INTO stations (station) VALUES ('door-1'), ('door-2');"
                       "INSERT INTO web_users (name, role, password_hash) VALUES ('anna', 'timekeeper', 'x'), "
                       " ('bert', 'timekeeper', 'x'), ('vera', 'viewer', 'x'), ('root', 'admin', 'x');"
                       "INSERT INTO web_user_stations VALUES ('anna', 'door-1'), ('bert', 'door-2'), ('vera', 'door-1');",
                       &why))
        << why;
    add_record("door-1", "CLERK", 0, 17, "2026-12-01 08:02:11", 1);
    add_record("door-1", "CLERK", 28, 17, "2026-12-01 12:00:00", 2);
    add_record("door-2", "SMITH", 0, 4, "2026-12-01 07:00:00", 1);
  }

  void add_record(const std::string& station, const std::string& log, long offset, int staff, const std::string& at,
                  int status) {
    std::string why;
    ASSERT_TRUE(server().exec(
        db_,
        "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time) VALUES ('" +
            station + "', '" + log + "', " + std::to_string(offset) + ", 1, 'r', " + std::to_string(staff) + ", '" +
            log + "', 'R&D', " + std::to_string(status) + ", '" + at + "')",
        &why))
        << why;
  }

  std::string web() const { return server().conninfo_as("web_app", db_); }
  std::string owner() const { return server().conninfo(db_); }
  std::string value(const std::string& sql) const {
    std::string why;
    std::string v = server().query_value(db_, sql, &why);
    EXPECT_EQ(why, "") << sql;
    return v;
  }

  std::string db_;
};

const char kVoidClerksIn[] = "SELECT kadrun_void_event('anna', '10.0.0.5', 'door-1', 'CLERK', 0, 0, 'another badge')";
const char kAddClerksOut[] =
    "SELECT kadrun_add_punch('anna', '10.0.0.5', 'door-1', 17, '2026-12-01 17:00:00', 2, '', 'forgot to punch out')";

TEST_F(Corrections, NoRoleMayChangeOrDeleteARecordOrACorrectionNotEvenTheOwner) {
  ASSERT_EQ(outcome(web(), kVoidClerksIn), "");
  ASSERT_EQ(outcome(web(), "SELECT kadrun_approve_period('anna', '10.0.0.5', 'door-1', '2026-11-01', '2026-11-30')"),
            "");
  ASSERT_EQ(outcome(owner(), "SELECT kadrun_reopen_period('root', '10.0.0.1', 1, 'needs a look')"), "");
  const std::string before = value(
      "SELECT (SELECT string_agg(station || log || byte_offset || status, ',' ORDER BY station, log, byte_offset) "
      "FROM events) || '/' || (SELECT string_agg(id || kind || reason, ',' ORDER BY id) FROM corrections) || '/' || "
      "(SELECT count(*) FROM approvals) || (SELECT count(*) FROM reopenings)");
  // The partition that holds the records, whichever month's it is today.
  const std::string partition = value("SELECT min(tableoid::regclass::text) FROM events");
  ASSERT_FALSE(partition.empty());
  const std::string statements[] = {
      "UPDATE events SET status = 2",
      "DELETE FROM events WHERE station = 'door-2'",
      "TRUNCATE events",
      "DELETE FROM " + partition,
      "TRUNCATE " + partition,
      "UPDATE corrections SET reason = 'nothing happened'",
      "DELETE FROM corrections",
      "TRUNCATE corrections CASCADE",
      "UPDATE approvals SET period_to = '2026-11-02'",
      "DELETE FROM reopenings",
  };
  for (const std::string& sql : statements) {
    EXPECT_EQ(state_of(outcome(owner(), sql)), "42501") << "owner: " << sql;
    EXPECT_EQ(state_of(outcome(web(), sql)), "42501") << "web application: " << sql;
  }
  EXPECT_EQ(value("SELECT (SELECT string_agg(station || log || byte_offset || status, ',' ORDER BY station, log, "
                  "byte_offset) FROM events) || '/' || (SELECT string_agg(id || kind || reason, ',' ORDER BY id) "
                  "FROM corrections) || '/' || (SELECT count(*) FROM approvals) || (SELECT count(*) FROM reopenings)"),
            before);
  // New months' partitions still take their rows from the default one.
  add_record("door-1", "CLERK", 56, 17, "2031-05-05 08:00:00", 1);
  EXPECT_EQ(value("SELECT kadrun_add_partitions('2031-05-01', '2031-05-31')"), "1");
  EXPECT_EQ(value("SELECT tableoid::regclass FROM events WHERE byte_offset = 56"), "events_2031_05");
  EXPECT_EQ(state_of(outcome(owner(), "TRUNCATE events_2031_05")), "42501");
}

TEST_F(Corrections, EffectiveEventsAreTheShippedOnesMinusVoidedPlusAddedMinusWithdrawn) {
  auto effective = [&] {
    return value(
        "SELECT string_agg(to_char(local_time, 'HH24:MI:SS') || ' ' || status, ',' ORDER BY local_time) "
        "FROM effective_events('{door-1}', '2026-12-01', '2026-12-01', '{}')");
  };
  EXPECT_EQ(effective(), "08:02:11 1,12:00:00 2");
  // The other station's record under the same log, generation and offset
  // is not the one voided.
  add_record("door-2", "CLERK", 0, 9, "2026-12-01 09:00:00", 1);
  ASSERT_EQ(outcome(web(), kVoidClerksIn), "");
  ASSERT_EQ(outcome(web(), kAddClerksOut), "");
  EXPECT_EQ(effective(), "12:00:00 2,17:00:00 2");
  EXPECT_EQ(value("SELECT string_agg(station || ' ' || log || ' ' || byte_offset, ',' ORDER BY station, log) "
                  "FROM effective_events('{}', NULL, NULL, '{}') WHERE correction IS NULL"),
            "door-1 CLERK 28,door-2 CLERK 0,door-2 SMITH 0");
  // The added punch joins the employee's own log.
  EXPECT_EQ(value("SELECT log || ' ' || name || ' ' || staff_no FROM effective_events('{}', NULL, NULL, '{}') "
                  "WHERE correction IS NOT NULL"),
            "CLERK CLERK 17");
  ASSERT_EQ(outcome(web(), "SELECT kadrun_withdraw_correction('anna', '10.0.0.5', 'door-1', 1, 'was his own badge')"),
            "");
  EXPECT_EQ(effective(), "08:02:11 1,12:00:00 2,17:00:00 2");
  // Each stands once: a second void of the same record, a withdrawal of a
  // withdrawal or of one already withdrawn.
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_void_event('anna', 'a', 'door-1', 'CLERK', 0, 28, 'dup one')")), "");
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_void_event('anna', 'a', 'door-1', 'CLERK', 0, 28, 'dup two')")),
            "23505");
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_withdraw_correction('anna', 'a', 'door-1', 3, 'undo that')")),
            "22023");
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_withdraw_correction('anna', 'a', 'door-1', 1, 'again please')")),
            "23505");
  // A reason is 3 to 200 characters, blanks around it not counted.
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_add_punch('anna', 'a', 'door-1', 17, '2026-12-02 08:00', 1, '', ' x ')")),
            "23514");
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_add_punch('anna', 'a', 'door-1', 17, '2026-12-02 08:00', 1, '', "
                                    "repeat('x', 201))")),
            "23514");
  EXPECT_EQ(value("SELECT string_agg(action, ',' ORDER BY id) FROM audit"),
            "void punch,add punch,withdraw correction,void punch");
}

// Two equal corrections at once, on two connections: the second waits
// for the first's transaction, then is refused as a repeat, or is stored
// when the first was rolled back.  An add of a punch the day has already
// is refused by the database itself, whoever sends it; a voided one may be
// added back.
TEST_F(Corrections, TwoEqualCorrectionsAtOnceStandOnce) {
  struct Case {
    const char* what;
    std::string sql;
    const char* first_ends;
    const char* second;  // its SQLSTATE, "" when stored
  };
  const Case cases[] = {
      {"two adds, the first committed", kAddClerksOut, "COMMIT", "23505"},
      {"two adds, the first rolled back",
       "SELECT kadrun_add_punch('anna', 'a', 'door-1', 17, '2026-12-01 18:00:00', 2, 'R&D', 'left late')", "ROLLBACK", ""},
      {"two voids, the first committed", kVoidClerksIn, "COMMIT", "23505"},
  };
  for (const Case& c : cases) {
    const std::string standing_before = value("SELECT count(*) FROM standing_corrections");
    PGconn* first = PQconnectdb(web().c_str());
    PGconn* second = PQconnectdb(web().c_str());
    ASSERT_EQ(PQstatus(first), CONNECTION_OK) << PQerrorMessage(first);
    ASSERT_EQ(PQstatus(second), CONNECTION_OK) << PQerrorMessage(second);
    ASSERT_EQ(result_of(PQexec(first, ("BEGIN; " + c.sql).c_str())), "") << c.what;
    ASSERT_EQ(PQsendQuery(second, c.sql.c_str()), 1) << c.what;
    // The second is waiting for the first's lock before it looks.
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
      waiting = value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock' AND wait_event = 'advisory'") == "1";
      if (!waiting) ::usleep(10'000);
    }
    EXPECT_TRUE(waiting) << c.what;
    ASSERT_EQ(result_of(PQexec(first, c.first_ends)), "") << c.what;
    std::string second_result;
    while (PGresult* r = PQgetResult(second)) {
      const std::string one = result_of(r);
      if (second_result.empty()) second_result = one;
    }
    EXPECT_EQ(state_of(second_result), c.second) << c.what << ": " << second_result;
    PQfinish(first);
    PQfinish(second);
    EXPECT_EQ(value("SELECT count(*) FROM standing_corrections"), std::to_string(std::stoi(standing_before) + 1))
        << c.what;
  }
  const char kAddClerksIn[] =
      "SELECT kadrun_add_punch('anna', 'a', 'door-1', 17, '2026-12-01 08:02:11', 1, '', 'came in then')";
  EXPECT_EQ(state_of(outcome(web(), kAddClerksIn)), "");  // voided above, so missing
  EXPECT_EQ(state_of(outcome(web(), kAddClerksIn)), "23505");
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_add_punch('anna', 'a', 'door-1', 17, '2026-12-01 12:00:00', 2, '', "
                                    "'the records hold it')")),
            "23505");
}

// A user corrects only a station given to them, and a record is named by a
// key of that station: a forged key of another station's record is refused.
TEST_F(Corrections, AUserCorrectsOnlyTheirOwnStationsRecords) {
  struct Case {
    const char* what;
    const char* sql;
    const char* state;
  };
  const Case cases[] = {
      {"station A's timekeeper names station B", "SELECT kadrun_void_event('anna', 'a', 'door-2', 'SMITH', 0, 0, 'forged')",
       "42501"},
      {"station A's timekeeper puts B's log under A", "SELECT kadrun_void_event('anna', 'a', 'door-1', 'SMITH', 0, 0, 'forged')",
       "P0002"},
      {"station A's timekeeper adds at B", "SELECT kadrun_add_punch('anna', 'a', 'door-2', 4, '2026-12-01 15:00', 2, '', 'forged')",
       "42501"},
      {"station A's timekeeper approves B", "SELECT kadrun_approve_period('anna', 'a', 'door-2', '2026-12-01', '2026-12-31')",
       "42501"},
      {"a viewer of station A", "SELECT kadrun_void_event('vera', 'a', 'door-1', 'CLERK', 0, 0, 'not mine to do')", "42501"},
      {"a name that is no user", "SELECT kadrun_void_event('nobody', 'a', 'door-1', 'CLERK', 0, 0, 'not mine to do')",
       "42501"},
      {"a timekeeper reopens", "SELECT kadrun_reopen_period('anna', 'a', 1, 'let me in')", "42501"},
      {"the application inserts a correction itself",
       "INSERT INTO corrections (station, staff_no, kind, day, withdrawn_id, reason, made_by, address) "
       "VALUES ('door-2', 4, 'withdraw', '2026-12-01', 1, 'direct', 'anna', 'a')",
       "42501"},
      {"station B's timekeeper voids B's record", "SELECT kadrun_void_event('bert', 'a', 'door-2', 'SMITH', 0, 0, 'wrong badge')",
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(state_of(outcome(web(), c.sql)), c.state) << c.what;
  EXPECT_EQ(value("SELECT string_agg(station || ' ' || made_by, ',') FROM corrections"), "door-2 bert");
}

TEST_F(Corrections, AnApprovedPeriodRefusesCorrectionsUntilAnAdminReopensIt) {
  ASSERT_EQ(outcome(web(), "SELECT kadrun_approve_period('anna', '10.0.0.5', 'door-1', '2026-12-01', '2026-12-31')"),
            "");
  EXPECT_EQ(value("SELECT events || ' ' || approved_by FROM approvals"), "2 anna");
  // Corrections of its days, by every route, name the approval.
  for (const char* sql : {kAddClerksOut, kVoidClerksIn}) {
    const std::string refused = outcome(web(), sql);
    EXPECT_EQ(state_of(refused), "55000") << sql;
    EXPECT_NE(refused.find("approved from 2026-12-01 to 2026-12-31 (approval 1, by anna"), std::string::npos)
        << refused;
  }
  // Days outside it, and the other station's, are free.
  EXPECT_EQ(outcome(web(), "SELECT kadrun_add_punch('anna', 'a', 'door-1', 17, '2027-01-01 08:00', 1, '', 'next year')"),
            "");
  EXPECT_EQ(state_of(outcome(web(), "SELECT kadrun_approve_period('root', 'a', 'door-1', '2026-12-31', '2027-01-05')")),
            "55000");
  ASSERT_EQ(outcome(web(), "SELECT kadrun_reopen_period('root', '10.0.0.1', 1, 'forgotten punch')"), "");
  EXPECT_EQ(outcome(web(), kAddClerksOut), "");
  EXPECT_EQ(value("SELECT reopened || ' ' || reopened_by || ' ' || reopen_reason FROM approval_states"),
            "true root forgotten punch");
  EXPECT_EQ(value("SELECT string_agg(action, ',' ORDER BY id) FROM audit"),
            "approve period,add punch,reopen period,add punch");
  // Approved again, the digest differs by the added punch.
  ASSERT_EQ(outcome(web(), "SELECT kadrun_approve_period('anna', 'a', 'door-1', '2026-12-01', '2026-12-31')"), "");
  EXPECT_EQ(value("SELECT string_agg(events::text, ',' ORDER BY id) || ' ' || count(DISTINCT digest) FROM approvals"),
            "2,3 2");
}

TEST_F(Corrections, ARecordArrivingAfterApprovalInsideTheRangeFlagsIt) {
  ASSERT_EQ(outcome(web(), "SELECT kadrun_approve_period('anna', 'a', 'door-1', '2026-12-01', '2026-12-07')"), "");
  auto flag = [&] { return value("SELECT changed_since_approval || ' ' || late_records FROM approval_states"); };
  EXPECT_EQ(flag(), "false 0");
  add_record("door-1", "CLERK", 56, 17, "2026-12-08 08:00:00", 1);  // after the range
  add_record("door-2", "SMITH", 28, 4, "2026-12-03 08:00:00", 1);   // another station
  EXPECT_EQ(flag(), "false 0");
  add_record("door-1", "CLERK", 84, 17, "2026-12-07 23:59:59", 1);  // its last second
  EXPECT_EQ(flag(), "true 1");
}

// `kadrun report KIND --format csv --database ...` of door-1's first of
// December, paired by the station's settings as shipped: its standard
// output and error.
std::string central_report(const std::string& conninfo, const std::string& kind, const std::vector<std::string>& extra) {
  std::string command = std::string(KADRUN_BINARY) + " report " + kind + " --format csv" +
                        " --from 2026-12-01 --to 2026-12-01 --station door-1 --database '" + conninfo + "'";
  for (const std::string& e : extra) command += " " + e;
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) out += "[status " + std::to_string(status) + "]";
  }
  return out;
}

// The days and events reports read the effective events and name each
// correction in the day's remarks; --raw reads the records as shipped.
TEST_F(Corrections, TheCentralReportReadsTheEffectiveEventsAndRawTheShippedOnes) {
  add_record("door-1", "CLERK", 56, 17, "2026-12-01 13:00:00", 1);  // and no out after it
  std::string why;
  ASSERT_TRUE(server().exec(
      db_, "UPDATE stations SET status_in = '{1}', status_out = '{2}', time_zone = 'UTC' WHERE station = 'door-1'", &why))
      << why;
  const std::string head = "station,date,staff_no,name,first,last,events,worked,remarks\r\ndoor-1,2026-12-01,17,CLERK,";
  const std::string shipped = head + "08:02:11,13:00:00,3,3:57,in 13:00:00 without out\r\n";
  const std::string raw_events = central_report(owner(), "events", {"--raw"});
  EXPECT_EQ(central_report(owner(), "days", {"--raw"}), shipped);
  EXPECT_EQ(central_report(owner(), "days", {}), shipped);

  ASSERT_EQ(outcome(web(), kAddClerksOut), "");
  const std::string with_out =
      head + "08:02:11,17:00:00,4,7:57,out 17:00:00 added by anna: forgot to punch out\r\n";
  EXPECT_EQ(central_report(owner(), "days", {}), with_out);
  // A reporting role of the station reads the same.
  ASSERT_TRUE(server().exec(db_,
                            "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'door_payroll') THEN "
                            "CREATE ROLE door_payroll LOGIN IN ROLE kadrun_reader; END IF; END $$;"
                            "INSERT INTO reader_stations VALUES ('door_payroll', 'door-1')",
                            &why))
      << why;
  EXPECT_EQ(central_report(server().conninfo_as("door_payroll", db_), "days", {}), with_out);
  EXPECT_EQ(central_report(owner(), "events", {}),
            raw_events + "door-1,2026-12-01,17:00:00,17,CLERK,,2,CLERK,0,+00:00\r\n");

  ASSERT_EQ(outcome(web(), kVoidClerksIn), "");
  EXPECT_EQ(central_report(owner(), "days", {}),
            head + "12:00:00,17:00:00,3,4:00,in 08:02:11 voided by anna: another badge; out 12:00:00 without in; "
                   "out 17:00:00 added by anna: forgot to punch out\r\n");
  EXPECT_EQ(central_report(owner(), "events", {}).find("08:02:11"), std::string::npos);

  ASSERT_EQ(outcome(web(), "SELECT kadrun_withdraw_correction('anna', 'a', 'door-1', 2, 'it was his badge')"), "");
  EXPECT_EQ(central_report(owner(), "days", {}), with_out);
  EXPECT_EQ(central_report(owner(), "days", {"--raw"}), shipped);
  EXPECT_EQ(central_report(owner(), "events", {"--raw"}), raw_events);

  // A day whose every record is voided keeps its remarks, with no first or
  // last time and no event.
  ASSERT_EQ(outcome(web(), "SELECT kadrun_withdraw_correction('anna', 'a', 'door-1', 1, 'he was not in')"), "");
  for (const char* offset : {"0", "28", "56"})
    ASSERT_EQ(outcome(web(), "SELECT kadrun_void_event('anna', 'a', 'door-1', 'CLERK', 0, " + std::string(offset) +
                                 ", 'he was not in')"),
              "");
  EXPECT_EQ(central_report(owner(), "days", {}),
            head + ",,0,0:00,in 08:02:11 voided by anna: he was not in; out 12:00:00 voided by anna: he was not in; "
                   "in 13:00:00 voided by anna: he was not in\r\n");
}

// The forwarder ships the payroll settings with the pairing settings, and
// a setting taken out of kadrun.conf is off again.
TEST_F(Corrections, TheForwarderShipsThePayrollSettings) {
  char tmpl[] = "/tmp/zavorin-corrections-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string base = "database = " + owner() + "\nstation_id = door-1\nstatus_in = 1\nstatus_out = 2\n";
  const std::string sync = std::string(KADRUN_BINARY) + " sync --once --dir " + dir.string() + " 2>&1";
  const std::string shipped =
      "SELECT concat_ws(' ', overtime_day_minutes, overtime_week_minutes, break_after_minutes, break_minutes) "
      "FROM stations WHERE station = 'door-1'";
  std::ofstream(dir / "kadrun.dat");  // an empty register
  std::ofstream(dir / "kadrun.conf") << base << "overtime_day_hours = 7:45\novertime_week_hours = 38.5\n"
                                     << "break_after_hours = 6\nbreak_minutes = 30\n";
  EXPECT_EQ(::system(sync.c_str()), 0);
  EXPECT_EQ(value(shipped), "465 2310 360 30");
  std::ofstream(dir / "kadrun.conf") << base << "overtime_week_hours = 40\n";
  EXPECT_EQ(::system(sync.c_str()), 0);
  EXPECT_EQ(value(shipped), "2400");
  std::filesystem::remove_all(dir);
}

}  // namespace

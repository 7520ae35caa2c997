// `kadrun sync` against a real PostgreSQL server and real station
// directories: every complete record once, whatever happens to the
// forwarder, the server or the connection in between.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/postgres/pg_server.h"
#include "central/database.h"
#include "central/migrations.h"

// Runs the built program as a child process against temporary station directories and a PostgreSQL
// server shared by the tests, then checks its exit status, its error text and the stored rows. A
// Station holds one directory with its settings, the helpers spawn and wait for the program, and
// the CentralSync fixture gives each test a migrated database of its own. Record contents follow
// from a running number alone, so a test can rebuild the exact bytes it expects back. Roles belong
// to the whole server and outlive a single test's database, so their names have to be chosen with
// the other tests in mind.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_host::eventually;
using Clock = std::chrono::steady_clock;

// A record as the station writes it, for employee `staff` named `name`.
std::string record(int staff, const std::string& name, int n) {
  // The bay, status and time all follow from n, so equal arguments give equal bytes and different
  // n below 28 days of seconds give different records. The lengths vary on purpose: record(17,
  // "CLERK", 0) has the one-character bay and is 28 bytes, n = 1 has "R&D" and is 30.
  static const char* kBays[] = {" ", "R&D", "OFF"};
  char text[128];
  // The trailing space is part of the record, so records can be joined without a separator and
  // each next one starts right where the last ended. A name too long for the buffer would be cut
  // without notice.
  std::snprintf(text, sizeof text, "%d %s %s %d %d:%d:%d|%d/%d/%d ", staff, name.c_str(), kBays[n % 3], n % 4 + 1,
                n / 3600 % 24, n / 60 % 60, n % 60, n / 86400 % 28 + 1, 3, 2024);
  return text;
}
std::string records(int staff, const std::string& name, int first, int count) {
  std::string out;
  // Covers first up to, not including, first + count, so a later call with first + count goes on
  // where this one stopped.
  for (int n = first; n < first + count; ++n) out += record(staff, name, n);
  return out;
}

std::string register_record(const std::string& stno, const std::string& name) {
  // One register entry is 26 bytes filled with zeros, the staff number from byte 0 and the name
  // from byte 6. The number has to stay under 6 characters to keep a zero after it, and the name
  // may have at most 20, since a longer one would make the entry grow and shift those behind it.
  std::string rec(26, '\0');
  rec.replace(0, stno.size(), stno);
  rec.replace(6, name.size(), name);
  return rec;
}

// Replaces the whole file by default; pass std::ios::app to add to it, as a station does with its
// logs. Binary mode keeps the byte offsets the tests count on.
void write_file(const fs::path& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
  out << bytes;
}
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry of a directory: name, size, bytes, mode and modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keyed by file name, so a file added or removed shows up as well as a changed one. The access
  // time is left out because reading the files here may change it.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    out[e.path().filename().string()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                                        std::to_string(st.st_mtim.tv_nsec) + "/" + read_file(e.path());
  }
  return out;
}

// Owns a fresh directory under /tmp from construction to destruction. It has to outlive any
// process started on it, so a Daemon is declared after its Station and is stopped first.
class Station {
 public:
  Station(const std::string& conninfo, const std::string& id) {
    char tmpl[] = "/tmp/zavorin-station-XXXXXX";
    // mkdtemp writes the unique suffix into tmpl itself, which is why it is a local array and not
    // a string literal.
    dir_ = ::mkdtemp(tmpl);
    settings(conninfo, id);
  }
  ~Station() { fs::remove_all(dir_); }
  void settings(const std::string& conninfo, const std::string& id) {
    // Rewrites the settings file whole: lines a test appended, such as status_in, are gone after
    // another call.
    write_file(dir_ / "kadrun.conf", "database = " + conninfo + "\nstation_id = " + id + "\n");
  }
  const fs::path& dir() const { return dir_; }
  fs::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

struct Outcome {
  // Stays -1 until a process has been waited for, a value no exit status can have.
  int status = -1;
  std::string err;
};

// Starts `kadrun ARGS...` with its standard output and error to files.
pid_t spawn_kadrun(std::vector<std::string> args, const fs::path& out_file, const fs::path& err_file) {
  // Goes in before the pointers are collected, since inserting moves the strings and would leave
  // argv pointing at the wrong places.
  args.insert(args.begin(), KADRUN_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is appended to while standard output is truncated, so callers remove an old
  // error file first or they would read the text of an earlier run along with the new one.
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  // argv[0] is used as a path, with no search through PATH, and the child inherits the test's
  // environment.
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// With no extra flags the forwarder keeps running, so the caller has to stop it; with --once it
// ends by itself. Its standard output is thrown away.
pid_t spawn_sync(const Station& st, const std::vector<std::string>& extra, const fs::path& err_file) {
  std::vector<std::string> args = {"sync", "--dir", st.dir().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return spawn_kadrun(args, "/dev/null", err_file);
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell's convention, so one number tells an exit from a death by signal: a process
  // ended by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Passing extra replaces the default --once instead of adding to it. The wait has no time limit,
// so flags that leave the forwarder running would block the test for good.
Outcome sync_once(const Station& st, std::vector<std::string> extra = {"--once"}) {
  // The process id in the name keeps test processes that run side by side apart. Within one
  // process the calls have to follow one another, as they share the file.
  const fs::path err = fs::temp_directory_path() / ("zavorin-sync-err-" + std::to_string(::getpid()));
  fs::remove(err);
  Outcome r;
  r.status = wait_status(spawn_sync(st, extra, err));
  r.err = read_file(err);
  fs::remove(err);
  return r;
}

// `kadrun ARGS...`: its exit status and standard output.
Outcome kadrun(const std::vector<std::string>& args, std::string* out) {
  const fs::path out_file = fs::temp_directory_path() / ("zavorin-kadrun-out-" + std::to_string(::getpid()));
  const fs::path err_file = out_file.string() + ".err";
  fs::remove(err_file);
  Outcome r;
  r.status = wait_status(spawn_kadrun(args, out_file, err_file));
  *out = read_file(out_file);
  r.err = read_file(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return r;
}

// The CSV's lines with their first field (the station) cut off, or as
// they are.
std::string without_first_field(const std::string& csv, bool cut = true) {
  std::string out;
  std::istringstream lines(csv);
  // A line without a comma stays whole, because npos + 1 wraps to 0. Lines that are not cut are
  // still rebuilt with a newline each, so both sides of a comparison end the same way.
  for (std::string line; std::getline(lines, line);) out += (cut ? line.substr(line.find(',') + 1) : line) + "\n";
  return out;
}

// A forwarder left running, stopped by the test (or by its end).
class Daemon {
 public:
  // The error file is named after the test process alone, so there can be one Daemon at a time; a
  // second one would remove the first one's file and report into the same path.
  explicit Daemon(const Station& st)
      : err_(fs::temp_directory_path() / ("zavorin-syncd-err-" + std::to_string(::getpid()))) {
    fs::remove(err_);
    pid_ = spawn_sync(st, {}, err_);
  }
  ~Daemon() {
    // A test that returns early from a failed ASSERT still leaves no forwarder behind, as the
    // destructor kills and reaps it.
    if (pid_ > 0) kill(SIGKILL);
    fs::remove(err_);
  }
  // Sends the signal, waits for the end and returns it as wait_status does. Call it once at most:
  // afterwards pid_ is -1, which tells the destructor there is nothing left to kill, and which
  // kill(2) would take to mean every process it may signal.
  int kill(int signal) {
    ::kill(pid_, signal);
    const int status = wait_status(pid_);
    pid_ = -1;
    return status;
  }
  std::string err() const { return read_file(err_); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
};

// Each test gets an empty database at the newest schema version. A failed ASSERT in SetUp makes
// the framework skip the test body, so the tests can take db_ as usable.
class CentralSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().failure();
    std::string name = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Lower case matches the way PostgreSQL folds names written without quotes.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // PostgreSQL cuts identifiers at 63 bytes, so the name is kept below that. The prefix takes
    // two characters, so two tests whose names agree in their first 58 would ask for the same
    // database.
    db_ = server().create_database(name.substr(0, 60));
    // create_database returns only the name, so a failure has to be looked for on the server
    // object.
    ASSERT_TRUE(server().ok()) << server().failure();
    central::Database d;
    std::string why;
    central::Database::SchemaChange change;
    ASSERT_TRUE(d.connect(server().conninfo(db_), &why)) << why;
    ASSERT_TRUE(d.create_schema(&change, &why)) << why;
  }
  static pgtest::Server& server() { return pgtest::shared_server(); }
  std::string conninfo() const { return server().conninfo(db_); }
  std::string value(const std::string& sql) const { return server().query_value(db_, sql); }
  long count(const std::string& where = "true") const {
    // atol turns text that does not begin with a number into 0, so a result that is not a count
    // reads as no rows and not as an error.
    return std::atol(value("SELECT count(*) FROM events WHERE " + where).c_str());
  }
  // The log as the database holds it: its records' bytes in order, and
  // whether each one starts where the one before it ended.
  std::string shipped(const std::string& station, const std::string& log) const {
    // Each record's offset is compared with the end of the one before it, and the first one's with
    // 0. Records at 0+28 and 37+30 give one mismatch, as 37 is not 28, so this helper suits only
    // logs in which nothing was skipped.
    const std::string gaps = value(
        "SELECT count(*) FROM (SELECT byte_offset, coalesce(lag(byte_offset + length) OVER (ORDER BY byte_offset), 0) "
        "AS expected FROM events WHERE station = '" + station + "' AND log = '" + log + "') t "
        "WHERE byte_offset <> expected");
    if (gaps != "0") return "(" + gaps + " records not where the previous one ended)";
    // LATIN1 turns each byte into one character, so the conversion does not depend on the bytes
    // forming valid UTF-8. string_agg over no rows gives NULL, which coalesce turns into the empty
    // string.
    return value("SELECT coalesce(convert_from(string_agg(raw, ''::bytea ORDER BY byte_offset), 'LATIN1'), '') "
                 "FROM events WHERE station = '" + station + "' AND log = '" + log + "'");
  }
  std::string db_;
};

TEST_F(CentralSync, ShipsEveryCompleteRecordOnceAndLeavesTheStationAsItWas) {
  Station st(conninfo(), "door-1");
  write_file(st / "kadrun.dat", register_record("17", "CLERK") + register_record("3", "ANNA MARIA"));
  const std::string first = record(17, "CLERK", 0), rest = records(17, "CLERK", 1, 2);
  const std::string anna = records(3, "ANNA MARIA", 10, 2);
  const std::string partial = record(3, "ANNA MARIA", 12);
  // The garbage is 9 bytes long and sits behind a 28-byte record, so it covers bytes 28 to 36 and
  // the next record starts at 37. The offsets checked below follow from this.
  write_file(st / "CLERK", first + "#garbage#" + rest);
  // The 17 bytes end right after the status and its space, before the time, so this is the start
  // of a record and not a whole one. Its other bytes are appended further down.
  write_file(st / "ANNA MARIA", anna + partial.substr(0, 17));
  write_file(st / "GONE", records(9, "GONE", 0, 1));  // a deleted employee's log
  // Taken before the first run and compared after the second, so it covers both a run that ships
  // and one that finds nothing new.
  const auto before = snapshot(st.dir());

  Outcome r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("CLERK: bytes 28 to 36 are not records; skipped"), std::string::npos) << r.err;
  // Three records from CLERK, two complete ones from ANNA MARIA and one from GONE, which is
  // shipped although the register does not list its employee.
  EXPECT_EQ(count(), 3 + 2 + 1);
  EXPECT_EQ(value("SELECT string_agg(log || ':' || byte_offset || '+' || length, ',' ORDER BY log, byte_offset) "
                  "FROM events"),
            "ANNA MARIA:0+35,ANNA MARIA:35+35,CLERK:0+28,CLERK:37+30,CLERK:67+30,GONE:0+26");
  EXPECT_EQ(value("SELECT staff_no || '|' || name || '|' || bay || '|' || status || '|' || local_time FROM events "
                  "WHERE log = 'CLERK' AND byte_offset = 0"),
            "17|CLERK| |1|2024-03-01 00:00:00");
  EXPECT_EQ(value("SELECT string_agg(position || '=' || staff_no || ' ' || name, ',' ORDER BY position) "
                  "FROM employees WHERE station = 'door-1'"),
            "1=17 CLERK,2=3 ANNA MARIA");

  // Again: nothing new, nothing twice.  Then the record being written ends.
  r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(), 6);
  EXPECT_EQ(snapshot(st.dir()), before) << "syncing changed the station directory";
  write_file(st / "ANNA MARIA", partial.substr(17), std::ios::app);
  r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  // The finished record has to be stored from its true start at byte 70, not from byte 87 where
  // the second write began; shipped() would show any other offset as a gap.
  EXPECT_EQ(shipped("door-1", "ANNA MARIA"), anna + partial);

  // A changed register replaces the station's employees whole.
  write_file(st / "kadrun.dat", register_record("3", "ANNA MARIA") + register_record("8", "O\"NEIL\\2"));
  r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value("SELECT string_agg(position || '=' || staff_no || ' ' || name, ',' ORDER BY position) "
                  "FROM employees WHERE station = 'door-1'"),
            "1=3 ANNA MARIA,2=8 O\"NEIL\\2");
}

TEST_F(CentralSync, KilledMidBatchResumesWithNoGapAndNoDuplicate) {
  Station st(conninfo(), "door-1");
  // 60000 records make 12 batches of 5000, enough for the forwarder to be caught in the middle
  // twice.
  const std::string log = records(17, "CLERK", 0, 60000);
  write_file(st / "CLERK", log);
  {
    // Stopped: it ends after the batch it is sending.
    Daemon d(st);
    ASSERT_TRUE(eventually([&] { return count() > 0; })) << d.err();
    EXPECT_EQ(d.kill(SIGTERM), 0) << d.err();
  }
  const long after_stop = count();
  // Each batch commits as a whole, so the number of rows is a multiple of 5000 whenever the
  // forwarder is stopped.
  EXPECT_EQ(after_stop % 5000, 0) << "a batch was stored in part";
  // Had everything been shipped by now, the second forwarder would have nothing to add and the
  // wait for a higher count below would run out.
  EXPECT_LT(after_stop, 60000) << "the stop came too late to test anything";
  {
    Daemon d(st);
    ASSERT_TRUE(eventually([&] { return count() > after_stop; })) << d.err();
    // SIGKILL leaves the program no chance to tidy up, so the next run can rely only on what the
    // database has committed. The exit status is ignored because the signal alone decides it.
    d.kill(SIGKILL);
  }
  const long after_kill = count();
  EXPECT_EQ(after_kill % 5000, 0) << "a batch was stored in part";
  Outcome r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shipped("door-1", "CLERK"), log);
}

TEST_F(CentralSync, CatchesUpAfterTheServerWasAwayAndAfterItsSessionWasKilled) {
  Station st(conninfo(), "door-1");
  std::string log = records(17, "CLERK", 0, 40000);
  write_file(st / "CLERK", log);
  Daemon d(st);
  // The session killed while batches go in.
  ASSERT_TRUE(eventually([&] { return count() > 0; })) << d.err();
  // The answer "1" shows that exactly one session was ended; with "0" the test would go on without
  // having interrupted anything.
  EXPECT_EQ(value("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'kadrun-sync'"),
            "1");
  ASSERT_TRUE(eventually([&] { return count() == 40000; })) << d.err();
  EXPECT_EQ(shipped("door-1", "CLERK"), log);

  // The server stopped while records come in; then back.
  const auto times_away = [&] {
    const std::string err = d.err(), away = "trying again, at most a minute apart";
    int n = 0;
    for (auto at = err.find(away); at != std::string::npos; at = err.find(away, at + 1)) ++n;
    return n;
  };
  // The killed session may already have put this message into the log, so the test waits for the
  // number to rise and not merely for the text to be there.
  const int away_before = times_away();
  std::string why;
  ASSERT_TRUE(server().stop(&why)) << why;
  const std::string more = records(17, "CLERK", 40000, 500);
  write_file(st / "CLERK", more, std::ios::app);
  log += more;
  // A single run gives up with status 75 when the server is away, while the daemon on the same
  // directory stays alive and keeps trying.
  Outcome away = sync_once(st);
  EXPECT_EQ(away.status, 75) << away.err;
  // The server comes back only once the daemon has found it away.
  ASSERT_TRUE(eventually([&] { return times_away() > away_before; })) << d.err();
  ASSERT_TRUE(server().start(&why)) << why;
  // Its next try comes at most a minute after the last one.
  ASSERT_TRUE(eventually([&] { return count() == 40500; }, 120)) << d.err();
  EXPECT_EQ(shipped("door-1", "CLERK"), log);
  EXPECT_EQ(d.kill(SIGTERM), 0);
  const std::string err = d.err();
  EXPECT_NE(err.find("trying again, at most a minute apart"), std::string::npos) << err;
  EXPECT_NE(err.find("reached again"), std::string::npos) << err;
}

TEST_F(CentralSync, ShrunkOrRewrittenLogIsRefusedAndTheOthersGoOn) {
  Station st(conninfo(), "door-1");
  const std::string clerk = records(17, "CLERK", 0, 4);
  write_file(st / "CLERK", clerk);
  write_file(st / "SHRUNK", records(5, "SHRUNK", 0, 4));
  write_file(st / "REWRITTEN", records(6, "REWRITTEN", 0, 4));
  write_file(st / "MIDDLE", records(7, "MIDDLE", 0, 4));
  ASSERT_EQ(sync_once(st).status, 0);

  // Two records remain of the four already shipped, so the file now ends before the position the
  // database has reached.
  write_file(st / "SHRUNK", records(5, "SHRUNK", 0, 2));
  std::string rewritten = records(6, "REWRITTEN", 0, 4);
  // A record ends in "2024 ", so the third byte from the end is the 2 in the middle of the year
  // and 2024 becomes 2054. The length stays the same, and the records appended below make the file
  // longer than what was shipped, so its size gives no hint.
  rewritten[rewritten.size() - 3] = '5';  // the year of the last record
  write_file(st / "REWRITTEN", rewritten + records(6, "REWRITTEN", 4, 2));
  // The same length, the last record as it was: only the digest of what
  // was shipped tells.
  std::string middle = records(7, "MIDDLE", 0, 4);
  middle[record(7, "MIDDLE", 0).size() + 2] = '9';  // the second record's staff number
  write_file(st / "MIDDLE", middle + records(7, "MIDDLE", 4, 1));
  write_file(st / "CLERK", record(17, "CLERK", 4), std::ios::app);

  for (int round = 0; round < 2; ++round) {  // refused until re-admitted, also by the next start
    const Outcome r = sync_once(st);
    // Status 1 tells that some logs were refused although the run went through; CLERK's new record
    // is stored all the same, as checked below.
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* log : {"SHRUNK", "REWRITTEN", "MIDDLE"})
      EXPECT_NE(r.err.find(std::string(log) + (round == 0 ? ":" : ": refused earlier")), std::string::npos)
          << round << ": " << r.err;
  }
  // Still four each: the records appended to the two altered logs must not be stored while the log
  // is refused.
  EXPECT_EQ(count("log = 'SHRUNK'"), 4);
  EXPECT_EQ(count("log = 'REWRITTEN'"), 4);
  EXPECT_EQ(count("log = 'MIDDLE'"), 4);
  EXPECT_EQ(value("SELECT string_agg(log, ',' ORDER BY log) FROM refused_logs"), "MIDDLE,REWRITTEN,SHRUNK");
  EXPECT_EQ(shipped("door-1", "CLERK"), clerk + record(17, "CLERK", 4));
}

TEST_F(CentralSync, TwoStationsShareOneDatabaseAndEachRoleWritesOnlyItsOwn) {
  std::string why;
  // The roles are created only if absent because they belong to the server, not to this test's
  // database. The station_roles rows then tie each role to the one station it may write for.
  ASSERT_TRUE(server().exec(db_,
                            "DO $$ BEGIN "
                            "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'gate1') THEN "
                            "CREATE ROLE gate1 LOGIN IN ROLE kadrun_station; END IF; "
                            "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'gate2') THEN "
                            "CREATE ROLE gate2 LOGIN IN ROLE kadrun_station; END IF; END $$;"
                            "INSERT INTO station_roles VALUES ('gate1', 'gate-1'), ('gate2', 'gate-2')",
                            &why))
      << why;
  Station one(server().conninfo_as("gate1", db_), "gate-1");
  Station two(server().conninfo_as("gate2", db_), "gate-2");
  write_file(one / "kadrun.dat", register_record("17", "CLERK"));
  write_file(two / "kadrun.dat", register_record("17", "CLERK") + register_record("4", "BOSS"));
  write_file(one / "CLERK", records(17, "CLERK", 0, 3));
  write_file(two / "CLERK", records(17, "CLERK", 100, 2));
  write_file(two / "BOSS", records(4, "BOSS", 0, 1));
  // gate-2 pairs by its own settings, which its sync ships.
  write_file(two / "kadrun.conf", "status_in = 1,3\nstatus_out = 2,4\n", std::ios::app);
  EXPECT_EQ(sync_once(one).status, 0);
  EXPECT_EQ(sync_once(two).status, 0);
  EXPECT_EQ(value("SELECT string_agg(station || ' ' || log || ' ' || n, ',' ORDER BY station, log) FROM "
                  "(SELECT station, log, count(*) n FROM events GROUP BY station, log) t"),
            "gate-1 CLERK 3,gate-2 BOSS 1,gate-2 CLERK 2");
  EXPECT_EQ(value("SELECT string_agg(station || ' ' || n, ',' ORDER BY station) FROM "
                  "(SELECT station, count(*) n FROM employees GROUP BY station) t"),
            "gate-1 1,gate-2 2");

  // Reports across both stations read the same as each station's own,
  // with the station in front.
  for (const char* kind : {"days", "events"}) {
    std::string local, central;
    Outcome r = kadrun({"report", kind, "--format", "csv", "--dir", two.dir().string()}, &local);
    ASSERT_EQ(r.status, 0) << r.err;
    r = kadrun({"report", kind, "--format", "csv", "--database", conninfo(),
                "--station", "gate-2"},
               &central);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(central.substr(0, 8), "station,") << central;
    // Only the central output has the station column to cut. The local one goes through the same
    // function with cut = false so that its line ends are rebuilt in the same way.
    EXPECT_EQ(without_first_field(central), without_first_field(local, false)) << kind << "\n" << central;
  }
  // The events page of the central rows, kept while they are read, holds
  // the events of the page made from the logs, which are read twice.
  std::string local_page, central_page;
  ASSERT_EQ(kadrun({"report", "events", "--format", "html", "--dir", two.dir().string()}, &local_page).status, 0);
  ASSERT_EQ(kadrun({"report", "events", "--format", "html", "--database", conninfo(),
                    "--station", "gate-2"},
                   &central_page)
                .status,
            0);
  auto event_rows = [](const std::string& page) {
    std::string rows;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("<tr><td>", 0) == 0) rows += line + "\n";
    return rows;
  };
  // Without this check two pages that both lack event rows would count as equal.
  EXPECT_NE(event_rows(local_page), "");
  EXPECT_EQ(event_rows(central_page), event_rows(local_page));
  std::string both;
  const Outcome all = kadrun({"report", "events", "--format", "csv", "--database", conninfo()},
                             &both);
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> order;
  std::istringstream lines(both);
  // Cuts at the second comma, which leaves the station and the date, or the two column names for
  // the header line.
  for (std::string line; std::getline(lines, line);) order.push_back(line.substr(0, line.find(',', line.find(',') + 1)));
  // Rows are merged by time across the stations, not listed station by station: gate-1 and gate-2
  // both have a record at 0:00:00, then gate-1 has 0:00:01 and 0:00:02, and gate-2 has 0:01:40 and
  // 0:01:41.
  EXPECT_EQ(order, (std::vector<std::string>{"station,date", "gate-1,2024-03-01", "gate-2,2024-03-01",
                                             "gate-1,2024-03-01", "gate-1,2024-03-01", "gate-2,2024-03-01",
                                             "gate-2,2024-03-01"}))
      << both;

  // Station one's role claiming to be station two is refused, and stores nothing.
  one.settings(server().conninfo_as("gate1", db_), "gate-2");
  // Gives the run something new to ship, so the unchanged count of 6 below shows a refusal and not
  // merely a lack of work.
  write_file(one / "CLERK", record(17, "CLERK", 3), std::ios::app);
  const Outcome r = sync_once(one);
  EXPECT_EQ(r.status, 75) << r.err;
  EXPECT_NE(r.err.find("role gate1 does not ship for station gate-2"), std::string::npos) << r.err;
  EXPECT_EQ(count(), 6);
  EXPECT_EQ(value("SELECT count(*) FROM employees WHERE station = 'gate-2'"), "2");
}

TEST_F(CentralSync, CreateSchemaCommandAppliesItOrSaysWhyNot) {
  Station st(conninfo(), "door-1");
  std::string out;
  Outcome r = kadrun({"sync", "--create-schema", "--dir", st.dir().string()}, &out);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string known = std::to_string(central::known_schema_version());
  EXPECT_EQ(out, "kadrun sync: schema version " + known + " in " + central::describe_conninfo(conninfo()) + "\n");
  // A database a newer program migrated is left as it is, not taken back
  // to this program's grants.
  std::string why;
  // Besides faking version 99 this takes away a grant the schema normally gives. If the command
  // applied its grants before looking at the version, the privilege would be back and the check
  // below would read "t".
  ASSERT_TRUE(server().exec(db_, "INSERT INTO kadrun_schema_version (version) VALUES (99);"
                                 "REVOKE SELECT ON events FROM kadrun_station", &why)) << why;
  r = kadrun({"sync", "--create-schema", "--dir", st.dir().string()}, &out);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("the database is at version 99; this program knows up to " + known), std::string::npos) << r.err;
  EXPECT_EQ(value("SELECT has_table_privilege('kadrun_station', 'events', 'SELECT')"), "f");
  // The directory for the socket does not exist, so connecting fails at once. The message lists
  // dbname before host, the reverse of the settings, so it shows a description of the connection
  // and not the text of the file.
  st.settings("host=/nonexistent/socket/dir dbname=x", "door-1");
  r = kadrun({"sync", "--create-schema", "--dir", st.dir().string()}, &out);
  EXPECT_EQ(r.status, 75) << r.err;
  EXPECT_NE(r.err.find("kadrun sync: cannot create the schema in dbname=x host=/nonexistent/socket/dir: "),
            std::string::npos)
      << r.err;
  // Exactly one line break: the text that follows the colon must not spread the message over
  // several lines.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(CentralSync, BadSettingsEndWithOneLineAndStatusTwo) {
  Station st(conninfo(), "door-1");
  // One bad setup each, with the part of the message that must appear. An empty dir means the
  // station's own directory is used.
  struct Case {
    const char* what;
    std::string conf;
    std::vector<std::string> flags;
    const char* message;
    mode_t mode = 0644;
    std::string dir;  // instead of the station's
  };
  const Case cases[] = {
      {"no database", "station_id = door-1\n", {"--once"}, "no central database: set 'database' in", 0644, {}},
      {"password in the settings", "database = host=db.example password=hunter2\n", {"--once"},
       "put it in ~/.pgpass", 0644, {}},
      {"the key's password in the settings", "database = host=db.example sslpassword=hunter2\n", {"--once"},
       "sslpassword", 0644, {}},
      {"bad station id", "database = " + conninfo() + "\nstation_id = door 1\n", {"--once"},
       "bad value for 'station_id'", 0644, {}},
      {"unknown flag", "database = " + conninfo() + "\n", {"--fast"}, "unknown flag --fast", 0644, {}},
      {"value on a switch", "database = " + conninfo() + "\n", {"--once=no"}, "--once takes no value", 0644, {}},
      {"settings anyone may change", "database = " + conninfo() + "\n", {"--once"}, "writable by every user", 0666, {}},
      {"unknown service, once", "database = service=kadrun-nowhere\n", {"--once"}, "kadrun-nowhere", 0644, {}},
      {"unknown service, running", "database = service=kadrun-nowhere\n", {}, "kadrun-nowhere", 0644, {}},
      {"missing station directory", "database = " + conninfo() + "\n", {"--once"},
       "cannot read station directory '/nonexistent/station' (--dir): No such file or directory", 0644,
       "/nonexistent/station"},
  };
  for (const Case& c : cases) {
    write_file(st / "kadrun.conf", c.conf);
    ::chmod((st / "kadrun.conf").c_str(), c.mode);
    Outcome r;
    if (c.dir.empty()) {
      // The case with no flags ends only because the settings error is final; a forwarder that
      // kept trying would never return from this call.
      r = sync_once(st, c.flags);
    } else {
      std::string out;
      std::vector<std::string> args = {"sync", "--dir", c.dir};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      r = kadrun(args, &out);
    }
    EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    // Checked for all the cases, so no message may repeat the password it complains about.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
  }
  EXPECT_EQ(count(), 0);
}

}  // namespace

namespace {

// The exit status of `pid` within `seconds`, else -1 (and it is killed).
int wait_status_within(pid_t pid, double seconds) {
  int status = 0;
  // The condition itself reaps the child, so it can come true just once, and status is filled in
  // by the same call. While the child still runs, waitpid with WNOHANG returns 0 and the loop
  // tries again after 10 ms.
  if (testing_host::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds,
                               std::chrono::milliseconds(10)))
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Cannot be mistaken for a real result, since exits give 0 to 255 and signals 128 and up. The
  // child has been reaped here too, so the caller must not wait for it again.
  return -1;
}

// A session of its own, for holding locks while the forwarder works.
class Session {
 public:
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}
  ~Session() { PQfinish(conn_); }
  std::string exec(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    // PQexec stops at the first statement that fails and returns that result, so an error inside
    // several joined statements is not lost. The message belongs to the result and is copied
    // before PQclear frees it.
    std::string out = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(r);
    PQclear(r);
    return out;
  }

 private:
  PGconn* conn_;
};

}  // namespace

// A reporting role reads what it was given; one that can see nothing gets
// a failure, not an empty report that looks like a quiet day.
TEST_F(CentralSync, ReportingRolesSeeTheirStationsAndAReportThatSeesNoneFails) {
  Station one(conninfo(), "door-1"), two(conninfo(), "door-2");
  write_file(one / "CLERK", records(17, "CLERK", 0, 2));
  write_file(two / "BOSS", records(4, "BOSS", 0, 3));
  ASSERT_EQ(sync_once(one).status, 0);
  ASSERT_EQ(sync_once(two).status, 0);
  std::string why;
  ASSERT_TRUE(server().exec(db_,
                            "CREATE ROLE rep_all LOGIN IN ROLE kadrun_reader;"
                            "CREATE ROLE rep_door1 LOGIN IN ROLE kadrun_reader;"
                            "CREATE ROLE rep_none LOGIN IN ROLE kadrun_reader;"
                            "INSERT INTO reader_stations VALUES ('rep_all', '*'), ('rep_door1', 'door-1')",
                            &why))
      << why;
  struct Case {
    const char* role;
    std::vector<std::string> stations;
    int status;
    const char* expected;  // the stations of the rows, or the message
  };
  const Case cases[] = {
      {"rep_all", {}, 0, "door-1,door-2,door-1,door-2,door-2,"},
      {"rep_door1", {}, 0, "door-1,door-1,"},
      {"rep_none", {}, 2, "role 'rep_none' sees no station"},
      {"rep_door1", {"door-2"}, 2, "role 'rep_door1' sees none of the stations asked for"},
  };
  for (const Case& c : cases) {
    // The rows come from --database, not from the logs in --dir: door-1 rows are expected for
    // rep_door1 although the directory belongs to door-2.
    std::vector<std::string> args = {"report", "events", "--format", "csv", "--dir", two.dir().string(),
                                     "--database", server().conninfo_as(c.role, db_)};
    for (const std::string& s : c.stations) args.insert(args.end(), {"--station", s});
    std::string out;
    const Outcome r = kadrun(args, &out);
    EXPECT_EQ(r.status, c.status) << c.role << ": " << r.err;
    if (c.status == 0) {
      std::string seen;
      std::istringstream lines(out);
      std::string line;
      std::getline(lines, line);  // the header
      while (std::getline(lines, line)) seen += line.substr(0, line.find(',')) + ",";
      EXPECT_EQ(seen, c.expected) << c.role << "\n" << out;
    } else {
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.role << ": " << r.err;
      // A failed report must leave standard output empty, without even a header, or a script could
      // take it for a report with no events.
      EXPECT_EQ(out, "") << c.role;
    }
  }
}

// A session holding the rows a batch needs (a hostile one, or one dead
// behind a cut cable) makes the batch fail after the lock timeout, reported
// as the database being away; once it is gone the records go in.
TEST_F(CentralSync, AHeldLockIsReportedAndRetriedNotWaitedForEver) {
  Station st(conninfo(), "door-1");
  write_file(st / "CLERK", records(17, "CLERK", 0, 3));
  Session holder(conninfo());
  // The uncommitted row has the station, log, offset and time of the log's first record.
  // PostgreSQL makes an insert with the same key wait until this transaction ends, since only then
  // is it known whether the two collide.
  ASSERT_EQ(holder.exec("BEGIN; INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, "
                        "status, local_time) VALUES ('door-1', 'CLERK', 0, 1, 'x', 17, 'CLERK', ' ', 1, '2024-03-01 00:00:00')"),
            "");
  const fs::path err = fs::temp_directory_path() / ("zavorin-sync-held-" + std::to_string(::getpid()));
  fs::remove(err);
  // The limit of 30 seconds turns a forwarder that waits for ever into a failed check with status
  // -1, where a plain wait would hang the whole test run.
  const int status = wait_status_within(spawn_sync(st, {"--once"}, err), 30);
  const std::string text = read_file(err);
  fs::remove(err);
  EXPECT_EQ(status, 75) << text;
  EXPECT_NE(text.find("lock timeout"), std::string::npos) << text;
  ASSERT_EQ(holder.exec("ROLLBACK"), "");
  const Outcome r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(shipped("door-1", "CLERK"), records(17, "CLERK", 0, 3));
}

// Under repeated session kills every reconnect works and every batch
// commits: the wait between attempts stays the shortest.
TEST_F(CentralSync, BackoffStartsAgainAfterEveryCommittedBatch) {
  Station st(conninfo(), "door-1");
  const std::string log = records(17, "CLERK", 0, 40000);
  write_file(st / "CLERK", log);
  const auto start = Clock::now();
  Daemon d(st);
  long last = 0;
  for (int kill = 0; kill < 5; ++kill) {
    // Each kill waits for rows beyond those seen at the one before, so at least one batch has been
    // committed in between and the wait should have been reset.
    ASSERT_TRUE(eventually([&] { return count() > last; })) << d.err();
    last = count();
    // 40000 records are only 8 batches, and several may go in between two looks, so everything can
    // be stored before the fifth kill.
    if (last == 40000) break;
    value("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'kadrun-sync'");
  }
  ASSERT_TRUE(eventually([&] { return count() == 40000; })) << d.err();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Doubling waits would add 1 + 2 + 4 + 8 + 16 s.
  EXPECT_LT(seconds, 20) << d.err();
  EXPECT_EQ(shipped("door-1", "CLERK"), log);
}

// A staff number given to someone new keeps its history: centrally as
// locally, each record carries the name it was stored under.
TEST_F(CentralSync, CentralNamesAreTheOnesStoredWithTheRecords) {
  Station st(conninfo(), "door-1");
  write_file(st / "kadrun.dat", register_record("17", "CLERK"));
  write_file(st / "CLERK", records(17, "CLERK", 0, 2));
  ASSERT_EQ(sync_once(st).status, 0);
  // Number 17 now belongs to NEWBIE, but the CLERK log stays in the directory, so the same number
  // appears under two names in both reports.
  write_file(st / "kadrun.dat", register_record("17", "NEWBIE"));
  write_file(st / "NEWBIE", records(17, "NEWBIE", 100, 2));
  ASSERT_EQ(sync_once(st).status, 0);
  std::string local, central;
  ASSERT_EQ(kadrun({"report", "events", "--format", "csv", "--dir", st.dir().string()}, &local).status, 0);
  const Outcome r = kadrun({"report", "events", "--format", "csv", "--database", conninfo()},
                           &central);
  ASSERT_EQ(r.status, 0) << r.err;
  // The local report must show the old name first; otherwise the comparison below could succeed
  // with both sides wrong in the same way.
  EXPECT_NE(local.find(",CLERK,"), std::string::npos) << local;
  EXPECT_EQ(without_first_field(central), without_first_field(local, false)) << central;
}

// Only a register that was read replaces the central one; and a second
// directory shipping as the same station is named as that.
TEST_F(CentralSync, AMissingRegisterLeavesTheCentralOneAndASecondDirectoryIsNamed) {
  Station st(conninfo(), "door-1");
  write_file(st / "kadrun.dat", register_record("17", "CLERK") + register_record("3", "ANNA"));
  write_file(st / "CLERK", records(17, "CLERK", 0, 2));
  ASSERT_EQ(sync_once(st).status, 0);
  // A missing file is not the same as an empty register: the two employees stored before have to
  // stay.
  fs::remove(st / "kadrun.dat");
  Outcome r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("kadrun.dat: missing; the central register is left as it was"), std::string::npos) << r.err;
  EXPECT_EQ(value("SELECT count(*) FROM employees WHERE station = 'door-1'"), "2");

  Station other(conninfo(), "door-1");
  // These records differ from those already shipped under the same station and log name, so the
  // log would fail the content check too. The message has to name the other directory instead, as
  // that is the real cause.
  write_file(other / "CLERK", records(17, "CLERK", 50, 2));
  r = sync_once(other);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("station id 'door-1' already shipped by another directory ("), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(st.dir().string()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reads differently"), std::string::npos) << r.err;
  EXPECT_EQ(count(), 2);
}

// A log restored from a backup, or begun anew, is refused; re-admitted it
// ships the records the database lacks, and none twice.
TEST_F(CentralSync, AReadmittedLogShipsWhatIsNewAndNothingTwice) {
  Station st(conninfo(), "door-1");
  write_file(st / "CLERK", records(17, "CLERK", 0, 6));
  ASSERT_EQ(sync_once(st).status, 0);
  struct Case {
    const char* what;
    std::string log;       // the log as it is now
    const char* readmitted;  // what --readmit says
    long count;              // records stored after
  };
  const Case cases[] = {
      {"restored from a backup, then appended", records(17, "CLERK", 0, 4) + records(17, "CLERK", 10, 3),
       "6 records were stored before, 4 of them are in the log now; 3 new records shipped", 9},
      {"begun anew", records(17, "CLERK", 20, 2),
       "10 records were stored before, 0 of them are in the log now; 2 new records shipped", 12},
  };
  for (const Case& c : cases) {
    write_file(st / "CLERK", c.log);
    Outcome r = sync_once(st);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(value("SELECT count(*) FROM refused_logs"), "1") << c.what;
    std::string out;
    r = kadrun({"sync", "--dir", st.dir().string(), "--readmit", "CLERK"}, &out);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_NE(out.find(c.readmitted), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(count(), c.count) << c.what;
    EXPECT_EQ(value("SELECT count(*) FROM refused_logs"), "0") << c.what;
    // Shipped on from there as any log.
    write_file(st / "CLERK", record(17, "CLERK", 30), std::ios::app);
    r = sync_once(st);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(count(), c.count + 1) << c.what;
    write_file(st / "CLERK", c.log + record(17, "CLERK", 30));  // as it was, for the next case
  }
  // One row for each readmission, in the order shipped before, found again, newly shipped. The
  // figures are the same as in the two messages above.
  EXPECT_EQ(value("SELECT string_agg(generation || ':' || shipped_before || '/' || found_again || '/' || shipped_new, "
                  "',' ORDER BY generation) FROM log_admissions"),
            "1:6/4/3,2:10/0/2");
  // The records of every generation, each once.
  EXPECT_EQ(value("SELECT count(*) - count(DISTINCT raw) FROM events"), "1");  // record 30 of both generations

  // A forwarder left running takes a log re-admitted beside it up again.
  Daemon d(st);
  write_file(st / "CLERK", records(17, "CLERK", 40, 1));
  // Waits until the running forwarder itself has refused the log, so that --readmit has something
  // to act on.
  ASSERT_TRUE(eventually([&] { return value("SELECT count(*) FROM refused_logs") == "1"; })) << d.err();
  std::string out;
  ASSERT_EQ(kadrun({"sync", "--dir", st.dir().string(), "--readmit", "CLERK"}, &out).status, 0);
  // Read after the readmission has ended and before the append, so the one row awaited below can
  // only be record 41.
  const long readmitted = count();
  write_file(st / "CLERK", record(17, "CLERK", 41), std::ios::app);
  EXPECT_TRUE(eventually([&] { return count() == readmitted + 1; })) << d.err();
}

// A database as the first version's forwarder left it: migrated, its
// records stay, and shipping goes on from where they end.
TEST_F(CentralSync, MigratesADatabaseFilledByTheFirstVersion) {
  // A second database is needed because SetUp has already brought the test's own one to the newest
  // version.
  const std::string db = server().create_database("t_v1_filled");
  {
    central::Database d;
    std::string why;
    central::Database::SchemaChange change;
    ASSERT_TRUE(d.connect(server().conninfo(db), &why)) << why;
    // The last argument stops the migrations at version 1, which gives the old schema to fill by
    // hand.
    ASSERT_TRUE(d.create_schema(&change, &why, 1)) << why;
    EXPECT_EQ(change.to, 1);
  }
  std::string why;
  ASSERT_TRUE(server().exec(db,
                            "CREATE ROLE door1 LOGIN IN ROLE kadrun_station;"
                            "INSERT INTO station_roles VALUES ('door1', 'door-1')",
                            &why))
      << why;
  Station st(server().conninfo_as("door1", db), "door-1");
  const std::string log = records(17, "CLERK", 0, 5);
  write_file(st / "CLERK", log);
  // The statements the first version's forwarder sent, as the station's
  // role: the register replaced, then the records inserted.
  {
    Session door1(server().conninfo_as("door1", db));
    ASSERT_EQ(door1.exec("BEGIN; DELETE FROM employees WHERE station = 'door-1';"
                         "INSERT INTO employees (station, position, staff_no, name) VALUES ('door-1', 1, '17', 'CLERK');"
                         "COMMIT"),
              "");
    std::string sql = "BEGIN; INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, "
                      "local_time) VALUES ";
    uint64_t at = 0;
    // Four of the five records go in, at offsets 0, 28, 58 and 88, so the stored part ends at byte
    // 116 of 146.
    for (int n = 0; n < 4; ++n) {  // the fifth was being written
      const std::string rec = record(17, "CLERK", n);
      const char* bays[] = {" ", "R&D", "OFF"};
      char when[32];
      std::snprintf(when, sizeof when, "2024-03-%02d %02d:%02d:%02d", n / 86400 % 28 + 1, n / 3600 % 24, n / 60 % 60,
                    n % 60);
      sql += (n ? "," : "") + std::string("('door-1', 'CLERK', ") + std::to_string(at) + ", " +
             std::to_string(rec.size()) + ", convert_to('" + rec + "', 'LATIN1'), 17, 'CLERK', '" + bays[n % 3] +
             "', " + std::to_string(n % 4 + 1) + ", '" + when + "')";
      // Offsets add up the real lengths, as the records are not all equally long; the migration
      // has to derive the position reached from these rows.
      at += rec.size();
    }
    ASSERT_EQ(door1.exec(sql + " ON CONFLICT (station, log, byte_offset) DO NOTHING; COMMIT"), "");
  }
  // The first round goes from version 1 to the newest; the second has to start and end at the
  // newest, which shows that a repeat does no harm.
  for (int round = 0; round < 2; ++round) {
    central::Database d;
    central::Database::SchemaChange change;
    ASSERT_TRUE(d.connect(server().conninfo(db), &why)) << why;
    ASSERT_TRUE(d.create_schema(&change, &why)) << round << ": " << why;
    EXPECT_EQ(change.from, round == 0 ? 1 : central::known_schema_version());
    EXPECT_EQ(change.to, central::known_schema_version());
  }
  auto in_db = [&](const std::string& sql) { return server().query_value(db, sql); };
  // The old rows survive and all belong to generation 0, the one before any readmission.
  EXPECT_EQ(in_db("SELECT count(*) || ' ' || min(generation) || ' ' || max(generation) FROM events"), "4 0 0");
  // Shipping goes on at byte 116, the end of the fourth record. Old rows bring no digest, so it is
  // still NULL. The comparison reads "true" here because it is joined to text; a plain boolean
  // result, as further down, reads "t".
  EXPECT_EQ(in_db("SELECT shipped_to || ' ' || (digest IS NULL) FROM shipped_logs"),
            std::to_string(log.size() - record(17, "CLERK", 4).size()) + " true");
  EXPECT_EQ(in_db("SELECT station || ' ' || register_size FROM stations"), "door-1 1");

  // The station's role now ships through the functions, on from there.
  write_file(st / "CLERK", record(17, "CLERK", 5), std::ios::app);
  // Sends two records, the fifth that was left out above and the one just appended.
  const Outcome r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(in_db("SELECT coalesce(convert_from(string_agg(raw, ''::bytea ORDER BY byte_offset), 'LATIN1'), '') "
                  "FROM events"),
            log + record(17, "CLERK", 5));
  EXPECT_EQ(in_db("SELECT digest IS NOT NULL FROM shipped_logs"), "t");
  // Each in its month's partition; and a month dropped for retention is
  // not shipped again, since the positions are kept apart from the rows.
  EXPECT_EQ(in_db("SELECT string_agg(DISTINCT tableoid::regclass::text, ',') FROM events"), "events_2024_03");
  // Removes the stored rows but not the position in shipped_logs, so the next run finds nothing to
  // send and the table stays empty.
  ASSERT_TRUE(server().exec(db, "ALTER TABLE events DETACH PARTITION events_2024_03; DROP TABLE events_2024_03",
                            &why))
      << why;
  EXPECT_EQ(sync_once(st).status, 0);
  EXPECT_EQ(in_db("SELECT count(*) FROM events"), "0");
}

// A server that takes the connection and never answers: a stop still ends
// the forwarder at once, not after the connect timeout.
TEST_F(CentralSync, AStopIsHonouredWhileConnectingToAServerThatNeverAnswers) {
  // Nothing ever calls accept. The kernel completes the handshake for a listening socket by
  // itself, so the client is connected and then waits for a reply that does not come.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname below reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Station st("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " dbname=x sslmode=disable", "door-1");
  write_file(st / "CLERK", records(17, "CLERK", 0, 1));
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, std::vector<std::string>{"--once"}}) {
    const fs::path err = fs::temp_directory_path() / ("zavorin-sync-silent-" + std::to_string(::getpid()));
    fs::remove(err);
    const pid_t pid = spawn_sync(st, flags, err);
    // Gives the program time to start and get into the connection attempt, so the signal meets it
    // while it is waiting there.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto stop = Clock::now();
    ::kill(pid, SIGTERM);
    const int status = wait_status_within(pid, 5);
    const double seconds = std::chrono::duration<double>(Clock::now() - stop).count();
    // Any end of its own will do, whatever the status; -1 means that it was still running after 5
    // seconds and had to be killed.
    EXPECT_NE(status, -1) << read_file(err);
    EXPECT_LT(seconds, 1.0) << read_file(err);
    fs::remove(err);
  }
  ::close(listener);
}

// The server's notices and warnings reach standard error as the program's
// own lines, with its prefix.
TEST_F(CentralSync, ServerWarningsComeThroughTheReporter) {
  std::string why;
  // The trigger fires once for each insert statement on the table, so the warning is raised in the
  // middle of the forwarder's own batch. An AFTER trigger's return value is ignored, so NULL does
  // not hold back any row.
  ASSERT_TRUE(server().exec(db_,
                            "CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                            "RAISE WARNING 'disk nearly full'; RETURN NULL; END $$;"
                            "CREATE TRIGGER warn AFTER INSERT ON events FOR EACH STATEMENT EXECUTE FUNCTION warn()",
                            &why))
      << why;
  Station st(conninfo(), "door-1");
  write_file(st / "CLERK", records(17, "CLERK", 0, 1));
  const Outcome r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  // The line break in the expected text shows that the message ends its line, with no detail added
  // behind it.
  EXPECT_NE(r.err.find("kadrun sync: central database: WARNING: disk nearly full\n"), std::string::npos) << r.err;
  std::istringstream lines(r.err);
  // rfind with position 0 can match only at the start of the line, so this checks the prefix.
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("kadrun sync: ", 0), 0u) << line;
}

// Onboarding: one station id, one login role (with a password the server
// only ever sees hashed), and the lines the station needs.
TEST_F(CentralSync, AddStationMakesItsRoleAndListStationsShowsIt) {
  // This directory only supplies the database connection for the administrative commands; it never
  // ships, so its station id does not matter.
  Station owner(conninfo(), "unused");
  std::string out;
  Outcome r = kadrun({"sync", "--dir", owner.dir().string(), "--add-station", "door-7", "--role", "door7"}, &out);
  ASSERT_EQ(r.status, 0) << r.err;
  // Looks for the database and the role between colons, as in a line of a ~/.pgpass file, where
  // the password comes last.
  EXPECT_NE(out.find(":" + db_ + ":door7:"), std::string::npos) << out;
  EXPECT_NE(out.find("station_id = door-7"), std::string::npos) << out;
  // The stored value begins with the name of the hash method; a password kept as plain text would
  // not.
  EXPECT_EQ(value("SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid WHERE rolname = 'door7'"), "t");
  EXPECT_EQ(value("SELECT string_agg(db_role || '/' || station, ',') FROM station_roles"), "door7/door-7");
  struct Case {
    const char* station;
    const char* role;
    const char* message;
  };
  // The first two cases take a station or a role that is already in use, so the pairing has to
  // stay one to one in both directions. The third has a space in the station id.
  for (const Case& c : {Case{"door-7", "other7", "station door-7 already has a role: door7"},
                        Case{"door-8", "door7", "role door7 already ships for station door-7"},
                        Case{"door 8", "door8", "--add-station needs a station id"}}) {
    r = kadrun({"sync", "--dir", owner.dir().string(), "--add-station", c.station, "--role", c.role}, &out);
    EXPECT_EQ(r.status, 2) << c.station << " " << c.role << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The new role ships as its station, through the functions only.
  Station st(server().conninfo_as("door7", db_), "door-7");
  write_file(st / "CLERK", records(17, "CLERK", 0, 2));
  r = sync_once(st);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count("station = 'door-7'"), 2);
  r = kadrun({"sync", "--dir", owner.dir().string(), "--list-stations"}, &out);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(out);
  std::string header, row;
  std::getline(lines, header);
  // Only door-7 has been added and has shipped, so the first line after the header must be its
  // own.
  std::getline(lines, row);
  EXPECT_EQ(header.rfind("station", 0), 0u) << out;
  EXPECT_EQ(row.rfind("door-7", 0), 0u) << out;
  EXPECT_NE(row.find("door7"), std::string::npos) << out;
  // The directory is known centrally only because the run above shipped from it, so the row joins
  // the role's registration with what the station itself reported.
  EXPECT_NE(row.find(st.dir().string()), std::string::npos) << out;
}

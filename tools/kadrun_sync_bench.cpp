// kadrun-sync-bench: measures `kadrun sync` against a private PostgreSQL
// server: how fast it catches up on a station's logs, and what it costs a
// running station taking frames at the line's full rate -- the intake's
// latency with and without the forwarder beside it, and the lag from a
// record in the log to its row in the database.  Reports figures; it judges
// only whether every record arrived, never the speed.
#include <libpq-fe.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <sstream>
#include <thread>

#include "line/line_writer.h"
#include "messages/messages.h"
#include "support/postgres/pg_server.h"
#include "central/central_source.h"
#include "central/database.h"
#include "tools/bench_station.h"
#include "command_line/command_line.h"
#include "stationdir/exit_status.h"

namespace {

using namespace bench;

constexpr int kExitMeasured = stationdir::kExitDone;
using stationdir::kExitRunFailed;
using stationdir::kExitUsage;
// A byte takes ten bits on the line (start, eight data, stop), so 9600 / 10 / 3 = 320 frames a
// second, one each 3.125 ms.
constexpr double kLineFramesPerSecond = 320;  // 9600 baud 8N1, 3-byte frames
// Layout, catch-up and the live rounds all use this one database, so main() empties the tables
// between them; the row counts below rely on that.
constexpr const char* kDatabase = "central";
constexpr const char* kStationId = "bench";

const char kDescription[] =
    "Starts a private PostgreSQL server in a scratch directory, then measures:\n"
    "  catch-up  a station directory of L logs (default 256) holding N records in\n"
    "            all (default 200000) shipped by 'kadrun sync --once': records a\n"
    "            second; then a second --once with nothing new to ship;\n"
    "  live      a station on a private Xvfb taking frames paced at the line's full\n"
    "            rate (320 a second) for S seconds (default 10), first alone, then\n"
    "            with 'kadrun sync' running beside it: intake latency (frame written\n"
    "            to record in the log) median, 99th percentile and maximum; and with\n"
    "            the forwarder, lag from record in the log to row in the database;\n"
    "            R rounds of both (default 3), taken in turn, so that a busy moment\n"
    "            of the machine shows as such and not as the forwarder's cost; the\n"
    "            station directory also holds I logs (--idle-logs, default 0) that\n"
    "            take no frames, as the logs of a large site do most of the time;\n"
    "  layout    with --layout-rows N: N synthetic records (--layout-stations S,\n"
    "            default 40, of 256 employees, 8 events a day each, as many days\n"
    "            of 2025 as N asks) in the partitioned events table, then the\n"
    "            central report's queries timed: one station-month, one employee-\n"
    "            year, all stations one day, one staff number across all stations\n"
    "            for a year; with --plans, their plans (EXPLAIN ANALYZE); and the\n"
    "            table's bytes per record; then 1 % of the records voided and as\n"
    "            many punches added, and each query timed as shipped (--raw) and\n"
    "            as the effective events a report reads.\n";

// The values here are the defaults: parse() overwrites a number only when its option was given.
// The help text repeats them in words, so a change here needs one there.
struct Options {
  std::string station;
  uint64_t records = 200'000;
  uint64_t logs = 256;
  uint64_t seconds = 10;
  uint64_t rounds = 3;
  uint64_t idle_logs = 0;
  uint64_t layout_rows = 0;
  uint64_t layout_stations = 40;
  bool plans = false, layout_only = false;
  std::string scratch;
};

// Sets a flag and nothing more, as a signal handler should. The frame loop of live() and the round
// loop of main() test it and end early, so that the normal clean-up still runs.
void on_interrupt(int) { g_interrupted = 1; }

// Resolves the link to the running binary, so the result depends neither on the current directory
// nor on PATH: from /b/tools/kadrun-sync-bench, "../station/kadrun" gives /b/station/kadrun. If
// the link cannot be read, the path comes back as given and is then relative to the current
// directory.
std::string beside_this_program(const std::string& relative) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return relative;
  return (self.parent_path() / relative).lexically_normal().string();
}

// False and `*error` on a bad command line; with --help, `*help` holds the
// text to show.
bool parse(int argc, char** argv, Options* opt, std::string* help, std::string* error) {
  // The numbers are first taken as optional text. That tells an absent option from a given one,
  // and lets the loop below check all ranges and word the refusals in one way.
  std::optional<std::string> records, logs, seconds, rounds, idle_logs, layout_rows, layout_stations;
  CLI::App app{kDescription, "kadrun-sync-bench"};
  app.footer(stationdir::exit_status_help("kadrun-sync-bench"));
  app.set_help_flag("-h,--help", "show this text");
  // Unknown arguments are collected instead of thrown, so that the check after parsing can report
  // the first of them in the wording of command_line::unknown().
  app.allow_extras();
  app.add_option("--station", opt->station, "the kadrun program (default: ../station/kadrun from this program)")
      ->type_name("PATH");
  app.add_option("--records", records, "records of the catch-up, in all (default 200000)")->type_name("N");
  app.add_option("--logs", logs, "logs of the catch-up (default 256)")->type_name("L");
  app.add_option("--seconds", seconds, "length of a live run (default 10)")->type_name("S");
  app.add_option("--rounds", rounds, "live rounds, alone and with the forwarder (default 3)")->type_name("R");
  app.add_option("--idle-logs", idle_logs, "logs beside the live station that take no frames (default 0)")
      ->type_name("I");
  app.add_option("--layout-rows", layout_rows, "records of the layout measurement (default 0: none)")
      ->type_name("N");
  app.add_option("--layout-stations", layout_stations, "stations of the layout measurement (default 40)")
      ->type_name("S");
  app.add_flag("--plans", opt->plans, "with --layout-rows: show the queries' plans");
  app.add_flag("--layout-only", opt->layout_only, "with --layout-rows: measure only the layout");
  app.add_option("--scratch", opt->scratch, "where the scratch directories go (default $TMPDIR or /tmp)")
      ->type_name("DIR");
  // CLI11 reports --help as an exception too. CallForHelp derives from ParseError, so its handler
  // has to come first, or asking for help would be refused as an error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    *help = app.help();
    // Success with *help filled: the ranges, the station program and the scratch directory are not
    // looked at, so help works even where no kadrun is built. The caller has to test *help before
    // using *opt.
    return true;
  } catch (const CLI::ParseError& e) {
    *error = command_line::reason(e);
    return false;
  }
  if (!app.remaining().empty()) {
    *error = command_line::unknown(app.remaining().front());
    return false;
  }
  // Each row is the option's name, its text, the lowest and highest value allowed, and where the
  // number goes. Zero is allowed where it means "none". The least number of stations, 4, gives
  // each of the four filling sessions in fill_layout() one station.
  for (auto [name, text, lo, hi, out] :
       {std::tuple{"--records", &records, 1, 100'000'000, &opt->records}, std::tuple{"--logs", &logs, 1, 100'000, &opt->logs},
        std::tuple{"--seconds", &seconds, 1, 3600, &opt->seconds}, std::tuple{"--rounds", &rounds, 1, 100, &opt->rounds},
        std::tuple{"--idle-logs", &idle_logs, 0, 100'000, &opt->idle_logs},
        std::tuple{"--layout-rows", &layout_rows, 0, 1'000'000'000, &opt->layout_rows},
        std::tuple{"--layout-stations", &layout_stations, 4, 100'000, &opt->layout_stations}}) {
    if (!*text) continue;
    const auto n = command_line::parse_unsigned(**text, lo, hi);
    if (!n) {
      *error = std::string(name) + ": '" + **text + "' is not a number " + std::to_string(lo) + ".." + std::to_string(hi);
      return false;
    }
    *out = *n;
  }
  // The default is worked out after parsing, so a given --station wins. The access check comes
  // before anything is started: a wrong path costs no server start and leaves no scratch directory
  // behind.
  if (opt->station.empty()) opt->station = beside_this_program("../station/kadrun");
  if (::access(opt->station.c_str(), X_OK) != 0) {
    *error = "--station: '" + opt->station + "' is not an executable program";
    return false;
  }
  // An empty TMPDIR counts as unset; otherwise the scratch directory would be made relative to the
  // current directory.
  if (opt->scratch.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    opt->scratch = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return true;
}

double seconds_since(int64_t start_ns) { return static_cast<double>(monotonic_ns() - start_ns) / 1e9; }

// First column of the first row, as text; empty when the query fails or gives no row. Callers pass
// it to strtoull, so a failed count reads as 0 and not as an error. The value is copied into the
// string before PQclear frees the result that holds it.
std::string count_query(PGconn* conn, const char* sql) {
  PGresult* r = PQexec(conn, sql);
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

// The sync commands are started with --dir and no connection string, so this file is what points
// them at the private server. The directory must exist already.
void write_settings(const fs::path& dir, const std::string& conninfo) {
  std::ofstream(dir / stationdir::kSettingsFile) << "database = " << conninfo << "\nstation_id = " << kStationId
                                                 << "\n";
}

// --- catch-up ------------------------------------------------------------------

struct CatchUp {
  // Empty when both passes exited with 0 and the database holds as many rows as were written; the
  // figures mean something only then.
  std::string failure;
  uint64_t records = 0, bytes = 0;
  double seconds = 0, again_seconds = 0;
  double cpu_seconds = 0;  // of the forwarder itself
};

// Writes the logs, runs `sync --once` twice over them, then counts the rows. The events table must
// be empty beforehand, since the count takes in the whole table and not just this station's rows.
CatchUp catch_up(const Options& opt, pgtest::Server& server, const fs::path& dir) {
  CatchUp result;
  fs::create_directories(dir);
  write_settings(dir, server.conninfo(kDatabase));
  // Logs of one employee each, records as the station writes them.
  for (uint64_t log = 0; log < opt.logs; ++log) {
    const std::string name = "EMPLOYEE" + std::to_string(log);
    std::string bytes;
    // Deals the records out in turn, so the logs hold exactly opt.records together: 10 records
    // over 3 logs give log 0 the numbers 0, 3, 6, 9, log 1 the numbers 1, 4, 7 and log 2 the
    // numbers 2, 5, 8. With more logs than records the later logs are empty files.
    for (uint64_t n = log; n < opt.records; n += opt.logs) {
      char rec[96];
      // The record's number is its time in seconds, counted in months of 28 days so that each date
      // exists. Number 90061 becomes status 2 at 1:1:1 on 2/1/2000: one day, one hour, one minute
      // and one second after the start. Records have no newline; the blank at the end parts them.
      std::snprintf(rec, sizeof rec, "%llu %s R&D %llu %llu:%llu:%llu|%llu/%llu/20%02llu ",
                    static_cast<unsigned long long>(log % 256), name.c_str(),
                    static_cast<unsigned long long>(n % 4 + 1), static_cast<unsigned long long>(n / 3600 % 24),
                    static_cast<unsigned long long>(n / 60 % 60), static_cast<unsigned long long>(n % 60),
                    static_cast<unsigned long long>(n / 86400 % 28 + 1), static_cast<unsigned long long>(n / 2419200 % 12 + 1),
                    static_cast<unsigned long long>(n / 29030400 % 100));
      bytes += rec;
    }
    // The temporary stream closes at the end of the statement, so the log is complete on disk
    // before the forwarder starts.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    result.bytes += bytes.size();
  }
  // The forwarder's output goes beside the station directory, not into it, so the directory given
  // to sync starts with just the settings and the logs. Both passes write to this file.
  const std::string log_path = (dir.parent_path() / "catch-up.log").string();
  // Round 0 ships everything; round 1 finds nothing new, so its time is the fixed cost of a pass:
  // start, connect and look over the logs.
  for (int round = 0; round < 2; ++round) {
    const int64_t start = monotonic_ns();
    const pid_t pid = spawn({opt.station, "sync", "--once", "--dir", dir.string()}, {}, {}, log_path);
    int status = 0;
    // wait4 gives the resource use of this one child. The work PostgreSQL does for it runs in the
    // server's processes and is not in the figure.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    (round == 0 ? result.seconds : result.again_seconds) = seconds_since(start);
    if (round == 0)
      result.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result.failure = "kadrun sync --once failed:\n" + last_lines(log_path, 5);
      return result;
    }
  }
  PGconn* conn = PQconnectdb(server.conninfo(kDatabase).c_str());
  // Compared with what was written rather than with what the forwarder claims. A failed connection
  // or query counts as 0 and so shows below as records missing.
  result.records = std::strtoull(count_query(conn, "SELECT count(*) FROM events").c_str(), nullptr, 10);
  PQfinish(conn);
  if (result.records != opt.records)
    result.failure = std::to_string(result.records) + " of " + std::to_string(opt.records) + " records shipped";
  return result;
}

// --- live ----------------------------------------------------------------------

struct Live {
  std::string failure;
  // All four leave out frame 0, which is sent before the timing starts, so that they can be
  // compared with each other directly.
  uint64_t sent = 0, logged = 0, shipped = 0, wrong = 0;
  double intake_p50 = 0, intake_p99 = 0, intake_max = 0;
  double lag_p50 = 0, lag_p99 = 0, lag_max = 0;
  double rate = 0;
  // Stays -1 for a run without the forwarder; main() prints the share only when it is 0 or more.
  double sync_cpu_share = -1;  // the forwarder's CPU time over the run's wall time
};

// User plus system CPU seconds of a running process, from /proc.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold blanks or
  // parentheses, so counting starts after the last one. Skipping ") " makes the next word field 3,
  // which is why the loop starts at 3; fields 14 and 15 are user and system time.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel counts in clock ticks: 150 user and 50 system ticks at 100 a second are 2.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts the benchmark employee's rows as they become visible, noting when
// each one is first seen.
class RowWatcher {
 public:
  explicit RowWatcher(const std::string& conninfo) : conninfo_(conninfo) {}
  // Each start() needs its stop(): destroying a joinable std::thread ends the whole program.
  // live() therefore has no return between the two, and a new early exit there would have to stop
  // the watcher first.
  void start() { thread_ = std::thread([this] { run(); }); }
  // The thread alone writes seen_, without a lock, so the list may be read only after the join.
  // stop_ is not reset, so a watcher serves for one run.
  std::vector<int64_t> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void run() {
    // A connection of its own, because libpq does not let two threads use one connection at the
    // same time. If it fails, the loop ends at once and the list stays empty.
    PGconn* conn = PQconnectdb(conninfo_.c_str());
    while (!stop_ && PQstatus(conn) == CONNECTION_OK) {
      const uint64_t rows = std::strtoull(
          count_query(conn, "SELECT count(*) FROM events WHERE log = 'BENCHCLERK'").c_str(), nullptr, 10);
      // Taken after the answer has arrived, so the noted time includes the query itself, and the
      // lag can read high by about one query and the 1 ms sleep. Rows that appear between two
      // looks share one time: a count going from 5 to 8 adds three equal entries.
      const int64_t now = monotonic_ns();
      while (seen_.size() < rows) seen_.push_back(now);
      sleep_ms(1);
    }
    PQfinish(conn);
  }
  std::string conninfo_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<int64_t> seen_;
};

// Works on a copy, so the caller can ask for several fractions of the same list; 1.0 gives the
// maximum.
double pct(std::vector<int64_t> v, double f) { return percentile_ms(std::move(v), f); }

// One round on a fresh directory: start the station, send frame 0, start the forwarder if wanted,
// send the paced frames, wait for the logs and then the rows, and work out the delays. On a
// failure during set-up it returns at once with the reason in `failure` and the figures at zero.
Live live(const Options& opt, const std::string& conninfo, const fs::path& dir, const StationEnvironment& env,
          bool with_sync) {
  Live result;
  fs::create_directories(dir);
  write_register(dir, 16);
  // Also written for a run without the forwarder, so that both kinds of round give the station the
  // same directory.
  write_settings(dir, conninfo);
  for (uint64_t i = 0; i < opt.idle_logs; ++i) {
    // Logs of employees who take no frames now: a few old records each.
    const std::string name = "IDLE " + std::to_string(i);
    // Each idle log gets four records, statuses 1, 2, 1, 2 at 8:0 to 8:3, under staff numbers 200
    // to 249, which repeat from the 51st log on. They may be shipped as well, but the row counts
    // of a live run select by log name and leave them out.
    std::ofstream out(dir / name, std::ios::binary);
    for (int n = 0; n < 4; ++n)
      out << (200 + i % 50) << ' ' << name << " R&D " << (n % 2 + 1) << " 8:" << n << ":0|1/2/2020 ";
  }
  StationRun station(dir, opt.station);
  result.failure = station.start(env);
  if (!result.failure.empty()) return result;
  serial::LineWriter line;
  std::string reason;
  if (!line.open(station.line_path(), serial::LineWriter::Check::any_terminal, &reason)) {
    result.failure = reason;
    return result;
  }
  LogFollower log(dir);
  // The frame's last byte is its index modulo 256, so frame 256 carries 0 again. A failed write
  // leaves its text in `reason`, which the callers report.
  auto send = [&](uint64_t index) {
    const uint8_t frame[3] = {kStaffNumber, kBay, static_cast<uint8_t>(index % 256)};
    return line.write_all(frame, sizeof frame, 5000, &reason);
  };
  // Frame 0 makes the log; then the forwarder starts beside the station.
  if (!send(0) || !log.wait_for(1, 10'000)) {
    result.failure = "the station took no first frame: " + reason;
    return result;
  }
  sleep_ms(1000);  // the station settles after its start-up drawing
  pid_t sync_pid = -1;
  int64_t sync_started = 0;
  RowWatcher rows(conninfo);
  if (with_sync) {
    // Taken before the spawn, so the forwarder's start-up counts in both its CPU time and the wall
    // time it is divided by.
    sync_started = monotonic_ns();
    sync_pid = spawn({opt.station, "sync", "--dir", dir.string()}, {}, {}, (dir.parent_path() / "sync.log").string());
    rows.start();
    sleep_ms(500);  // its first pass ships frame 0
  }
  std::vector<int64_t> arrivals, written;
  // Recording starts after frame 0 is in the log, so arrivals[0] belongs to frame 1. The first
  // entry of `written` is frame 1 too, which is what lets the two lists be paired by index below.
  log.record_arrivals(&arrivals);
  // Ten seconds make 3200 frames, 3,125,000 ns apart.
  const uint64_t frames = static_cast<uint64_t>(opt.seconds * kLineFramesPerSecond);
  const int64_t gap_ns = static_cast<int64_t>(1e9 / kLineFramesPerSecond);
  const int64_t start = monotonic_ns();
  for (uint64_t i = 1; i <= frames && !g_interrupted; ++i) {
    // Each frame has a fixed due time counted from the start, frame 3 at 6.25 ms for instance, so
    // one late frame does not shift those after it and the mean rate holds. The log is polled
    // while waiting, with sleeps of 0.1 ms, because an arrival is noticed no sooner than the next
    // poll.
    while (monotonic_ns() < start + static_cast<int64_t>(i - 1) * gap_ns) {
      log.poll();
      timespec ts{0, 100'000};
      ::nanosleep(&ts, nullptr);
    }
    // Taken before the write, so the latency includes the time the write takes. A frame whose
    // write fails is in the list as well and counts as sent.
    written.push_back(monotonic_ns());
    if (!send(i)) {
      result.failure = reason;
      break;
    }
    log.poll();
  }
  result.sent = written.size();
  result.rate = static_cast<double>(written.size()) / seconds_since(start);
  // One more than was sent, for frame 0.
  log.wait_for(1 + result.sent, 10'000);
  // Cannot go below zero: the wait for frame 0 above has already seen one record.
  result.logged = log.records() - 1;
  result.wrong = log.wrong();
  std::vector<int64_t> intake;
  // Stops at the shorter list, as records may be missing when a write failed or the wait ran out.
  for (std::size_t i = 0; i < arrivals.size() && i < written.size(); ++i) intake.push_back(arrivals[i] - written[i]);
  result.intake_p50 = pct(intake, 0.5);
  result.intake_p99 = pct(intake, 0.99);
  result.intake_max = pct(intake, 1.0);
  if (with_sync) {
    // Every record shipped, or ten seconds of nothing.
    PGconn* conn = PQconnectdb(conninfo.c_str());
    // Ten seconds in all from here; rows that come in meanwhile do not extend it.
    const int64_t deadline = monotonic_ns() + 10'000'000'000LL;
    while (monotonic_ns() < deadline &&
           std::strtoull(count_query(conn, "SELECT count(*) FROM events WHERE log = 'BENCHCLERK'").c_str(), nullptr,
                         10) < 1 + result.logged)
      sleep_ms(10);
    PQfinish(conn);
    // Gives the watcher, which looks on its own connection, time to see the last rows too before
    // it is stopped.
    sleep_ms(20);
    const std::vector<int64_t> seen = rows.stop();
    // Takes off the row of frame 0. The test for an empty list matters because the size is
    // unsigned and would wrap round.
    result.shipped = seen.size() > 0 ? seen.size() - 1 : 0;
    std::vector<int64_t> lag;
    // seen[0] is frame 0, which has no entry in `arrivals`, hence the shift by one: the lag of
    // frame 1 is seen[1] - arrivals[0]. Rows carry no frame number here, so the pairing takes the
    // n-th row seen to be the n-th record logged.
    for (std::size_t i = 0; i < arrivals.size() && i + 1 < seen.size(); ++i) lag.push_back(seen[i + 1] - arrivals[i]);
    result.lag_p50 = pct(lag, 0.5);
    result.lag_p99 = pct(lag, 0.99);
    result.lag_max = pct(lag, 1.0);
    // Has to come before stop(), since the figures in /proc go away with the process. 0.6 s of CPU
    // over 12 s of running give 0.05, printed as 5.0%.
    result.sync_cpu_share = cpu_seconds_of(sync_pid) / seconds_since(sync_started);
    stop(sync_pid);
  }
  // An earlier reason is kept. Counts are compared with what was sent and not with what was
  // planned, so an interrupted run with all its records in place is no failure.
  if (result.failure.empty() && (result.logged != result.sent || result.wrong != 0 ||
                                 (with_sync && result.shipped != result.logged)))
    result.failure = "records lost or wrong";
  return result;
}

// --- layout ---------------------------------------------------------------------

// One statement on `conn`; its result, or nullptr after printing the error.
PGresult* run_sql(PGconn* conn, const std::string& sql, std::vector<const char*> params = {}) {
  PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(), nullptr,
                             nullptr, 0);
  // An INSERT ends as COMMAND_OK and a SELECT as TUPLES_OK; both are success. On success the
  // caller owns the result and must PQclear it; on failure it is freed here, after its message has
  // been printed.
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::printf("  FAILED: %s\n", PQresultErrorMessage(r));
    PQclear(r);
    return nullptr;
  }
  return r;
}

// The days of 2025 filled, from January 1st; 0 on failure.
uint64_t fill_layout(const pgtest::Server& server, uint64_t rows, uint64_t stations) {
  const uint64_t kStations = stations;
  constexpr int kStaff = 256, kPerDay = 8;
  // Whole days for all stations, at least 1 and at most 365, so the count is rounded to what fits:
  // with 40 stations a day holds 81,920 records, and 10,000,000 asked for give 122 days and
  // 9,994,240 records. Beyond 29,900,800 the year is full.
  const uint64_t days = std::max<uint64_t>(1, std::min<uint64_t>(365, rows / (kStations * kStaff * kPerDay)));
  std::printf("layout: %llu records: %llu stations x %d employees x %d a day x %llu days of 2025 ...\n",
              static_cast<unsigned long long>(days * kStations * kStaff * kPerDay),
              static_cast<unsigned long long>(kStations), kStaff, kPerDay,
              static_cast<unsigned long long>(days));
  std::fflush(stdout);
  std::string why;
  if (!server.exec(kDatabase, "SELECT kadrun_add_partitions('2025-01-01', '2025-12-31')", &why)) {
    std::printf("  FAILED: %s\n", why.c_str());
    return 0;
  }
  // Four sessions, a quarter of the stations each, as forwarders would fill it.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> fillers;
  std::atomic<bool> ok{true};
  for (int part = 0; part < 4; ++part) {
    // `part` is captured by value because the loop changes it while the threads start. Each thread
    // opens its own connection, so the four inserts run side by side in the server.
    fillers.emplace_back([&, part] {
      PGconn* conn = PQconnectdb(server.conninfo(kDatabase).c_str());
      // Integer division shares the stations out without gap or overlap: 10 stations give 1-2,
      // 3-5, 6-7 and 8-10. Offsets are 30 apart and differ within a log. The latest event is 6:00
      // plus 700 minutes plus 255 times 7 seconds, 18:09:45, so no record slips into the next day.
      const std::string sql =
          "INSERT INTO events (station, log, generation, byte_offset, length, raw, staff_no, name, bay, status, "
          "local_time) "
          "SELECT 'site-' || lpad(s::text, 5, '0'), 'EMPLOYEE ' || e, 0, (d * 8 + k) * 30, 30, "
          "convert_to(repeat('x', 30), 'SQL_ASCII'), e, 'EMPLOYEE ' || e, 'R&D', k % 4 + 1, "
          "timestamp '2025-01-01 06:00' + d * interval '1 day' + k * interval '100 minutes' + e * interval '7 s' "
          "FROM generate_series(" + std::to_string(part * kStations / 4 + 1) + ", " +
          std::to_string((part + 1) * kStations / 4) +
          ") s, generate_series(0, " + std::to_string(kStaff - 1) + ") e, generate_series(0, " +
          std::to_string(days - 1) + ") d, generate_series(0, 7) k";
      PGresult* r = run_sql(conn, sql);
      // Any session that fails makes the whole fill fail, once all four have been joined. PQclear
      // accepts the null result.
      if (r == nullptr) ok = false;
      PQclear(r);
      PQfinish(conn);
    });
  }
  for (std::thread& t : fillers) t.join();
  if (!ok) return 0;
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Gives the planner fresh statistics and marks pages all-visible before the queries are timed.
  // It comes after the fill time is taken, and in a call of its own because VACUUM cannot run
  // inside a transaction block.
  if (!server.exec(kDatabase, "VACUUM ANALYZE events", &why)) {
    std::printf("  FAILED: %s\n", why.c_str());
    return 0;
  }
  const uint64_t n = std::strtoull(server.query_value(kDatabase, "SELECT count(*) FROM events").c_str(), nullptr, 10);
  // A partitioned table holds no rows itself, so the sizes are summed over its partitions.
  // pg_table_size leaves indexes out; they are summed separately next.
  const double heap = std::atof(server.query_value(kDatabase,
      "SELECT sum(pg_table_size(c.oid)) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
      "WHERE i.inhparent = 'events'::regclass").c_str());
  const double index = std::atof(server.query_value(kDatabase,
      "SELECT sum(pg_indexes_size(c.oid)) FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid "
      "WHERE i.inhparent = 'events'::regclass").c_str());
  std::printf("  filled in %.1f s (%.0f records/s over 4 sessions, its indexes kept)\n", fill_s,
              n / fill_s);
  std::printf("  %llu records: table %.0f MB (%.0f bytes a record), indexes %.0f MB (%.0f bytes a record)\n",
              static_cast<unsigned long long>(n), heap / 1e6, heap / n, index / 1e6, index / n);
  return days;
}

// Times four queries twice: first on the records as shipped, then, after adding corrections, as
// shipped beside as corrected. `days` must be at least 1, as the last filled day is days - 1.
void time_layout_queries(const pgtest::Server& server, uint64_t days, bool plans) {
  // A day with records: mid-June when the year is filled, else the last.
  char day[16];
  // Counted from 0, so 165 is June 15th; with 10 days filled it is 9, January 10th.
  const int day_of_year = static_cast<int>(std::min<uint64_t>(days - 1, 165));
  struct tm t {};
  t.tm_year = 125;
  // May run far past 31; timegm turns day 166 of January into June 15th and sets the month that
  // the next steps read.
  t.tm_mday = 1 + day_of_year;
  t.tm_hour = 12;
  ::timegm(&t);
  std::strftime(day, sizeof day, "%Y-%m-%d", &t);
  char month_first[16], month_last[16];
  std::strftime(month_first, sizeof month_first, "%Y-%m-01", &t);
  // Day 0 of the next month is the last day of this one: from June 15th this gives June 30th. The
  // first of the month is formatted before this, because `t` is changed here.
  t.tm_mon += 1;
  t.tm_mday = 0;
  ::timegm(&t);
  std::strftime(month_last, sizeof month_last, "%Y-%m-%d", &t);
  struct Query {
    const char* what;
    // An empty list of stations or staff means no limit by it.
    std::vector<std::string> stations;
    const char* from;
    const char* to;
    std::vector<int> staff;
  };
  const Query queries[] = {
      {"one station, one month", {"site-00003"}, month_first, month_last, {}},
      {"one employee of one station, a year", {"site-00003"}, "2025-01-01", "2025-12-31", {17}},
      {"all stations, one day", {}, day, day, {}},
      {"one staff number, all stations, a year", {}, "2025-01-01", "2025-12-31", {17}},
  };
  // Without JIT the times show the plan and the indexes, not the compiling of expressions.
  PGconn* conn = PQconnectdb((server.conninfo(kDatabase) + " options='-c jit=off'").c_str());
  struct Timed {
    bool ok = false;
    int rows = 0;
    double best = 0, median = 0;
  };
  // Five runs of `sql` for `q`: the rows, the best and the median time.
  auto time_query = [&](const Query& q, const std::string& sql, bool with_plan) {
    // Builds array literals such as {17} or {1,2}; a length over 1 means that an element already
    // follows the brace. Names go in unquoted, which suits the plain names used here but not ones
    // with commas, quotes or braces.
    std::string stations = "{", staff = "{";
    for (const std::string& st : q.stations) stations += (stations.size() > 1 ? "," : "") + st;
    for (int n : q.staff) staff += (staff.size() > 1 ? "," : "") + std::to_string(n);
    stations += "}";
    staff += "}";
    const Oid types[] = {1009, 1082, 1082, 1007};
    // The order is fixed: stations, first day, last day, staff. All four go with each query, an
    // empty list as {}, so the queries built in central have to number their parameters the same
    // way.
    const char* params[] = {stations.c_str(), q.from, q.to, staff.c_str()};
    std::vector<double> times;
    Timed timed;
    for (int run = 0; run < 5; ++run) {
      const auto start = std::chrono::steady_clock::now();
      PGresult* r = PQexecParams(conn, sql.c_str(), 4, types, params, nullptr, nullptr, 0);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        std::printf("  FAILED: %s\n", PQresultErrorMessage(r));
        PQclear(r);
        return timed;
      }
      timed.rows = PQntuples(r);
      PQclear(r);
    }
    // Sorted, the first time is the best and the third of the five the median. The best shows the
    // query with its pages in memory; a median far above it shows noise.
    std::sort(times.begin(), times.end());
    timed.ok = true;
    timed.best = times.front();
    timed.median = times[times.size() / 2];
    if (with_plan) {
      // A sixth run, outside the times above, since EXPLAIN ANALYZE executes the query and adds
      // its own measuring cost.
      PGresult* r = PQexecParams(conn, ("EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) " + sql).c_str(), 4, types, params,
                                 nullptr, nullptr, 0);
      for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
        std::printf("    %s\n", PQgetvalue(r, i, 0));
      PQclear(r);
    }
    return timed;
  };
  auto shipped_query = [](const Query& q) {
    return central::events_query(!q.stations.empty(), true, true, !q.staff.empty());
  };
  std::printf("\n%-42s | %8s | %8s | %8s\n", "central report query", "rows", "best s", "median s");
  std::printf("-------------------------------------------+----------+----------+----------\n");
  for (const Query& q : queries) {
    const Timed t = time_query(q, shipped_query(q), plans);
    if (!t.ok) return;
    std::printf("%-42s | %8d | %8.3f | %8.3f\n", q.what, t.rows, t.best, t.median);
  }

  // The same with 1 % of the records voided and as many punches added, by
  // a timekeeper: the records as shipped (--raw) beside the records and
  // their corrections a report reads for the effective events.
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // The hash picks the same records on every run, about 1 in 100 for each group. Remainder 0 is
  // voided and remainder 1 gets an added punch, so no record is in both groups. The station is not
  // hashed, so the same positions are picked at each station.
  if (!server.exec(kDatabase,
                   "INSERT INTO corrections (station, staff_no, kind, day, voided_log, voided_generation, "
                   "voided_offset, voided_time, reason, made_by, address) "
                   "SELECT station, staff_no, 'void', local_time::date, log, generation, byte_offset, local_time, "
                   "'benchmark', 'bench', 'local' FROM events WHERE abs(hashtext(log || byte_offset)) % 100 = 0;"
                   "INSERT INTO corrections (station, staff_no, kind, day, added_time, added_status, added_bay, "
                   "added_log, added_name, reason, made_by, address) "
                   "SELECT station, staff_no, 'add', local_time::date, local_time + interval '1 minute', status, bay, "
                   "log, name, 'benchmark', 'bench', 'local' FROM events WHERE abs(hashtext(log || byte_offset)) % 100 = 1;"
                   "ANALYZE corrections",
                   &error)) {
    std::printf("  FAILED to add corrections: %s\n", error.c_str());
    PQfinish(conn);
    return;
  }
  std::printf("\n%s corrections added in %.1f s\n",
              server.query_value(kDatabase, "SELECT count(*) FROM corrections").c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::printf("%-42s | %8s | %10s | %11s | %6s\n", "1 % corrected", "rows", "shipped s", "effective s", "ratio");
  std::printf("-------------------------------------------+----------+------------+-------------+-------\n");
  for (const Query& q : queries) {
    // Timed anew instead of reusing the first table, so that both figures come from the same state
    // of the database, one right after the other.
    const Timed shipped = time_query(q, shipped_query(q), false);
    const Timed effective =
        time_query(q, central::corrected_rows_query(!q.stations.empty(), true, true, !q.staff.empty(), false, true),
                   plans);
    if (!shipped.ok || !effective.ok) break;
    // The rows are those of the corrected query; the ratio compares the best times, so 0.030 s
    // against 0.020 s prints as 1.50.
    std::printf("%-42s | %8d | %10.3f | %11.3f | %6.2f\n", q.what, effective.rows, shipped.best, effective.best,
                effective.best / shipped.best);
  }
  PQfinish(conn);
}

}  // namespace

int main(int argc, char** argv) {
  messages::speak_as_program("kadrun-sync-bench");
  Options opt;
  std::string help, error;
  if (!parse(argc, argv, &opt, &help, &error)) return command_line::refuse(error);
  if (!help.empty()) {
    std::fputs(help.c_str(), stdout);
    return kExitMeasured;
  }
  // No SA_RESTART is set, so a signal cuts short a sleep and the loops see the flag soon. With
  // SIGPIPE ignored, writing to a closed pipe or socket gives an error to report instead of ending
  // the program.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // mkdtemp writes the final name over the X's, so it needs a writable string; `root` is taken
  // from it afterwards.
  std::string root_template = (fs::path(opt.scratch) / "kadrun-sync-bench.XXXXXX").string();
  if (::mkdtemp(root_template.data()) == nullptr) {
    messages::sayf("cannot make a scratch directory: %s", std::strerror(errno));
    return kExitRunFailed;
  }
  const fs::path root = root_template;
  std::printf("station %s\nscratch %s, %ld processors\n", opt.station.c_str(), root.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  // A failed part sets this and the later parts still run, so one call reports as much as it can.
  // The server and the display live in the block below and are gone before the scratch directory
  // is removed.
  int status = kExitMeasured;
  {
    pgtest::Server server;
    if (!server.ok()) {
      messages::say(server.failure());
      fs::remove_all(root);
      return kExitRunFailed;
    }
    server.create_database(kDatabase);
    central::Database db;
    central::Database::SchemaChange change;
    if (!db.connect(server.conninfo(kDatabase), &error) || !db.create_schema(&change, &error)) {
      messages::say(error);
      fs::remove_all(root);
      return kExitRunFailed;
    }
    std::printf("PostgreSQL: private server on %s (fsync off)\n", server.socket_dir().c_str());
    // Runs first, while the tables are empty. Its records are cleared afterwards because
    // catch_up() counts the whole events table.
    if (opt.layout_rows > 0) {
      const uint64_t days = fill_layout(server, opt.layout_rows, opt.layout_stations);
      if (days > 0) time_layout_queries(server, days, opt.plans);
      else status = kExitRunFailed;
      // The bench's own scratch records go past their append-only triggers.
      server.exec(kDatabase,
                  "SET session_replication_role = replica; TRUNCATE events, corrections; RESET session_replication_role",
                  &error);
    }
    if (opt.layout_only) {
      fs::remove_all(root);
      return status;
    }

    std::printf("catch-up: %llu records in %llu logs ...\n", static_cast<unsigned long long>(opt.records),
                static_cast<unsigned long long>(opt.logs));
    std::fflush(stdout);
    const CatchUp c = catch_up(opt, server, root / "catch-up");
    if (!c.failure.empty()) {
      std::printf("catch-up FAILED: %s\n", c.failure.c_str());
      status = kExitRunFailed;
    } else {
      std::printf("  shipped %llu records (%.1f MB) in %.2f s: %.0f records/s, %.1f MB/s\n",
                  static_cast<unsigned long long>(c.records), c.bytes / 1e6, c.seconds, c.records / c.seconds,
                  c.bytes / 1e6 / c.seconds);
      std::printf("  the forwarder's own CPU time: %.2f s\n", c.cpu_seconds);
      std::printf("  again, nothing new: %.3f s\n", c.again_seconds);
    }

    XServer xserver;
    if (!xserver.start((root / "xvfb.log").string(), &error)) {
      std::printf("live FAILED: %s\n", error.c_str());
      status = kExitRunFailed;
    } else {
      const StationEnvironment env{{"DISPLAY=" + xserver.display, "SDL_AUDIODRIVER=dummy"}, {"SDL_VIDEODRIVER"}};
      std::printf("live: frames paced at %.0f/s for %llu s, display Xvfb %s\n", kLineFramesPerSecond,
                  static_cast<unsigned long long>(opt.seconds), xserver.display.c_str());
      std::printf("\n%-14s | %9s | %8s | %8s | %8s | %8s | %8s | %8s | %7s | %7s\n", "run", "frames/s", "intake",
                  "intake", "intake", "lag", "lag", "lag", "logged", "shipped");
      std::printf("%-14s | %9s | %8s | %8s | %8s | %8s | %8s | %8s | %7s | %7s\n", "", "", "p50 ms", "p99 ms",
                  "max ms", "p50 ms", "p99 ms", "max ms", "", "");
      std::printf("---------------+-----------+----------+----------+----------+----------+----------+----------+"
                  "---------+--------\n");
      // Even rounds run the station alone, odd ones with the forwarder: 3 rounds make 6 runs,
      // taken in turn.
      for (uint64_t round = 0; round < opt.rounds * 2 && !g_interrupted; ++round) {
        const bool with_sync = round % 2 == 1;
        // Each round is a new station directory: what the database knows
        // of the last one (its logs' positions, its directory) goes too.
        server.exec(kDatabase,
                    "SET session_replication_role = replica; TRUNCATE events, shipped_logs, refused_logs, stations; "
                    "RESET session_replication_role",
                    &error);
        const fs::path dir = root / ("live-" + std::to_string(round));
        const Live r = live(opt, server.conninfo(kDatabase), dir, env, with_sync);
        fs::remove_all(dir);
        if (with_sync)
          std::printf("%-14s | %9.1f | %8.3f | %8.3f | %8.3f | %8.1f | %8.1f | %8.1f | %7llu | %7llu\n",
                      "with sync", r.rate, r.intake_p50, r.intake_p99, r.intake_max, r.lag_p50, r.lag_p99, r.lag_max,
                      static_cast<unsigned long long>(r.logged), static_cast<unsigned long long>(r.shipped));
        else
          std::printf("%-14s | %9.1f | %8.3f | %8.3f | %8.3f | %8s | %8s | %8s | %7llu | %7s\n", "station alone",
                      r.rate, r.intake_p50, r.intake_p99, r.intake_max, "-", "-", "-",
                      static_cast<unsigned long long>(r.logged), "-");
        if (with_sync && r.sync_cpu_share >= 0)
          std::printf("%-14s   the forwarder's CPU: %.1f%% of one core\n", "", 100 * r.sync_cpu_share);
        if (!r.failure.empty()) {
          std::printf("  %s FAILED: %s\n", with_sync ? "with sync" : "alone", r.failure.c_str());
          status = kExitRunFailed;
        }
      }
      xserver.stop_server();
    }
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a file that cannot be removed changes
  // neither the figures printed nor the exit status.
  fs::remove_all(root, ec);
  return status;
}

// The payroll benchmark: a month of many stations on a private PostgreSQL
// server, the real kadrun-web and the real `kadrun report --database`.
// Prints how long the month's payroll file takes (CSV and XLSX, on the web
// and from the command line), and the days page and the reports before
// and after 1 % of the events are corrected.  Not a test: it passes or
// fails nothing on its figures.
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "central/database.h"
#include "command_line/command_line.h"
#include "support/postgres/pg_server.h"
#include "tools/bench_database.h"
#include "web/accounts.h"

// POSIX leaves this declaration to the program. Both posix_spawn calls pass it on, so kadrun and
// kadrun-web run in the benchmark's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kDatabase = "payroll_bench";
// The payroll month, and the days read around it: from the Monday of its
// first week (weekly overtime) to a few days after.
constexpr const char* kFrom = "2026-11-01";
// The last day is inclusive: the count in main compares with kTo plus one day, so the punches of
// the 30th are part of the month.
constexpr const char* kTo = "2026-11-30";
// 2026-11-01 is a Sunday, so its week begins on Monday, 26 October. Up to 3 December this makes 39
// days, or 39 x 8 = 312 events for each employee.
constexpr const char* kFirstDay = "2026-10-26";
constexpr const char* kLastDay = "2026-12-03";

// The steady clock does not jump when the system time is set, so differences between two readings
// are true durations. A single reading means nothing by itself.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Generates the whole data set inside the server with generate_series. The event partitions are
// added before the events go in. Integer division in (s + 1) / 2 pairs the stations: st-0001 and
// st-0002 both give employee 7 the payroll number P1-7, and st-0003 and st-0004 give P2-7. Returns
// false at the first failing statement, with the reason in *why.
bool fill(pgtest::Server& pg, int stations, int employees, std::string* why) {
  const std::string S = std::to_string(stations), E = std::to_string(employees);
  // Each station's own settings, as the forwarder ships them; an employee
  // shares a payroll number with the same staff number at the next station.
  if (!pg.exec(kDatabase,
               std::string("SELECT kadrun_add_partitions('") + kFirstDay + "', '" + kLastDay + "');"
               "INSERT INTO stations (station, time_zone, status_in, status_out, max_shift_hours, repeat_seconds, "
               "program_version, last_contact, register_size, overtime_day_minutes, overtime_week_minutes, "
               "break_after_minutes, break_minutes) "
               "SELECT format('st-%s', lpad(s::text, 4, '0')), 'UTC', '{1}', '{2}', 16, 60, 'bench', now(), " + E +
                   ", 480, 2400, 360, 30 FROM generate_series(1, " + S + ") s;"
               "INSERT INTO employees (station, position, staff_no, name) "
               "SELECT format('st-%s', lpad(s::text, 4, '0')), e, e::text, 'EMPLOYEE ' || e "
               "FROM generate_series(1, " + S + ") s, generate_series(1, " + E + ") e;"
               "INSERT INTO payroll_numbers (station, staff_no, payroll_no, set_by) "
               "SELECT format('st-%s', lpad(s::text, 4, '0')), e, format('P%s-%s', (s + 1) / 2, e), 'bench' "
               "FROM generate_series(1, " + S + ") s, generate_series(1, " + E + ") e",
               why))
    return false;
  // Eight events a day: in and out four times, 10 h 0 min in all.
  const int batch = 50;
  // Inserts 50 stations per statement, which keeps each one bounded and lets progress be shown.
  // 120 stations go in as 1-50, 51-100 and 101-120. With 50 employees a full batch is 50 x 50 x
  // 312 = 780,000 rows.
  for (int first = 1; first <= stations; first += batch) {
    const std::string last = std::to_string(std::min(stations, first + batch - 1));
    // Even k is an "in" and odd k an "out". The minutes pair up as 0-240, 255-360, 390-480 and
    // 495-660, so 240 + 105 + 90 + 165 = 600 minutes a day, 120 above the daily overtime limit of
    // 480. e % 7 shifts an employee's whole day by up to 6 minutes. The offset (d * 8 + k) * 30
    // differs for each event in an employee's log: day 1 begins at 240.
    if (!pg.exec(kDatabase,
                 "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time) "
                 "SELECT format('st-%s', lpad(s::text, 4, '0')), 'EMPLOYEE ' || e, (d * 8 + k) * 30, 1, '\\x41', e, "
                 "       'EMPLOYEE ' || e, 'R&D', CASE WHEN k % 2 = 0 THEN 1 ELSE 2 END, "
                 "       ('" + std::string(kFirstDay) + "'::date + d) + interval '6 hours' "
                 "       + (ARRAY[0, 240, 255, 360, 390, 480, 495, 660])[k + 1] * interval '1 minute' "
                 "       + (e % 7) * interval '1 minute' "
                 "FROM generate_series(" + std::to_string(first) + ", " + last + ") s, generate_series(1, " + E +
                     ") e, generate_series(0, '" + kLastDay + "'::date - '" + kFirstDay + "'::date) d, "
                     "generate_series(0, 7) k",
                 why))
      return false;
    // The carriage return rewrites the same terminal line, and without a newline the text needs
    // the explicit flush to appear.
    std::printf("\r  stations %d to %s", first, last.c_str());
    std::fflush(stdout);
  }
  std::printf("\n");
  // Sent by itself because PostgreSQL refuses VACUUM inside a transaction block. It gives the
  // planner fresh statistics, so the first measurements do not run on plans made for empty tables.
  return pg.exec(kDatabase, "VACUUM ANALYZE", why);
}

// 1 % of the records voided and as many punches added, each through the
// trigger that checks a correction, as a timekeeper's would be.
bool correct(pgtest::Server& pg, std::string* why) {
  // The hash sorts the events into 200 groups: group 0 is voided and group 1 gets an extra punch
  // one minute later, about one event in 200 each and 1 % together. The groups are disjoint, so no
  // event is both voided and copied. The choice depends only on log, station and offset, not on
  // chance, so the same fill on the same server picks the same events again. The final ANALYZE
  // lets the second round of measurements plan with the new rows.
  return pg.exec(kDatabase,
                 "INSERT INTO corrections (station, staff_no, kind, day, voided_log, voided_generation, voided_offset, "
                 "voided_time, reason, made_by, address) "
                 "SELECT station, staff_no, 'void', local_time::date, log, generation, byte_offset, local_time, "
                 "'benchmark', 'bench', 'local' FROM events WHERE abs(hashtext(log || station || byte_offset)) % 200 = 0;"
                 "INSERT INTO corrections (station, staff_no, kind, day, added_time, added_status, added_bay, added_log, "
                 "added_name, reason, made_by, address) "
                 "SELECT station, staff_no, 'add', local_time::date, local_time + interval '1 minute', status, bay, log, "
                 "name, 'benchmark', 'bench', 'local' FROM events "
                 "WHERE abs(hashtext(log || station || byte_offset)) % 200 = 1;"
                 "ANALYZE corrections",
                 why);
}

// The times cover all runs, bytes is the size from the last one, and ok holds only if each run
// succeeded.
struct Timed {
  double best = 0, median = 0;
  std::size_t bytes = 0;
  bool ok = true;
};

// Calls once the given number of times and takes the wall time around each call. A failed run is
// still timed and counted, and only ok tells. The median is the middle of the sorted times, t[1]
// of 3 runs; for an even number it is the upper of the two middle ones, t[30] of 60.
template <typename F>
Timed timed(int runs, F once) {
  std::vector<double> t;
  Timed r;
  for (int i = 0; i < runs; ++i) {
    const double start = now_s();
    std::size_t bytes = 0;
    // The call stands before r.ok on purpose: the other way round, && would skip all further runs
    // after the first failure.
    r.ok = once(&bytes) && r.ok;
    t.push_back(now_s() - start);
    r.bytes = bytes;
  }
  std::sort(t.begin(), t.end());
  r.best = t.front();
  r.median = t[t.size() / 2];
  return r;
}

// A program's run with its standard output into a file; its exit status.
int run_to_file(const std::vector<std::string>& args, const std::string& out) {
  // posix_spawn wants writable, null-terminated argument pointers, so the strings are copied and
  // the copy must stay unchanged while argp points into it. argp[0] is used as a path and is not
  // searched for in PATH.
  std::vector<std::string> a = args;
  std::vector<char*> argp;
  for (auto& s : a) argp.push_back(s.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Opens the file as descriptor 1 in the child only; the benchmark's own output stays where it
  // was. O_TRUNC matters because all report runs share one file, and a shorter report would
  // otherwise keep the tail of a longer one.
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argp[0], &files, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and gives -1, as a failed spawn does, so a
  // caller that tests for 0 sees both as failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  messages::speak_as_program("kadrun-payroll-bench");
  int stations = 1000, employees = 50, runs = 3;
  CLI::App app{"Measures the payroll file and the reports over a generated month of many stations, before and "
               "after 1 % of the events are corrected.",
               "kadrun-payroll-bench"};
  app.add_option("--stations", stations, "stations (default 1000)");
  app.add_option("--employees", employees, "employees a station (default 50)");
  app.add_option("--runs", runs, "runs of each measurement; the best and the median are shown (default 3)");
  std::string outputs;
  app.add_option("--outputs", outputs,
                 "write each measured output (the last run's) into DIR as NAME-before and NAME-after, to compare "
                 "builds by checksum");
  bool hold = false;
  app.add_flag("--hold", hold, "keep the database and the server after measuring, until SIGINT");
  // A value here means that the program is to end at once with that status; without one the
  // options are set and the run goes on.
  if (const auto end = command_line::parse(app, argc, argv)) return *end;
  signal(SIGPIPE, SIG_IGN);
  // Done before the servers start. The returned set is the one sigwait takes at the end, and
  // sigwait needs its signals blocked beforehand, or SIGINT could end the program with the
  // clean-up undone.
  const sigset_t wait_for = bench_db::block_sigint_if(hold);

  pgtest::Server pg;
  central::Database db;
  if (!bench_db::scratch_database(pg, kDatabase, "kadrun-payroll-bench", &db)) return 1;
  std::string why;
  std::printf("filling: %d stations x %d employees, %s to %s, 8 events a day ...\n", stations, employees, kFirstDay,
              kLastDay);
  const double fill_start = now_s();
  if (!fill(pg, stations, employees, &why)) {
    std::fprintf(stderr, "kadrun-payroll-bench: %s\n", why.c_str());
    return 1;
  }
  // Counts the events of the payroll month alone. With the defaults that is 1000 x 50 x 30 x 8 =
  // 12,000,000, out of 15,600,000 over all 39 days.
  const std::string month_events = pg.query_value(
      kDatabase, std::string("SELECT count(*) FROM events WHERE local_time >= '") + kFrom +
                     "' AND local_time < '" + kTo + "'::date + 1");
  std::printf("filled in %.0f s: %s events, %s of them in the month\n", now_s() - fill_start,
              pg.query_value(kDatabase, "SELECT count(*) FROM events").c_str(), month_events.c_str());
  const web::Actor bench{"bench", "local"};
  web::User admin{"admin", web::Role::admin, false, {}};
  // Two separate identities: the user is for signing in on the web pages, and the database role is
  // what web.conf makes kadrun-web connect as. The role gets its rights through membership in
  // kadrun_web.
  if (!web::add_user(db, bench, admin, "admin-password", &why) ||
      !pg.exec(kDatabase, "CREATE ROLE payroll_bench LOGIN IN ROLE kadrun_web", &why)) {
    std::fprintf(stderr, "kadrun-payroll-bench: %s\n", why.c_str());
    return 1;
  }

  char scratch[] = "/tmp/kadrun-payroll-bench-XXXXXX";
  const fs::path dir = mkdtemp(scratch);
  // Lies in 18000..37999 and follows the process id, so that benchmarks running side by side
  // usually get different ports: process 45678 takes 18000 + 5678 = 23678.
  const int port = 18000 + getpid() % 20000;
  // The stream is a temporary that is closed at the end of this statement, so the settings are
  // completely on disk before the server is started.
  std::ofstream(dir / "web.conf") << "database = " << pg.conninfo_as("payroll_bench", kDatabase)
                                  << "\nlisten = 127.0.0.1:" << port
                                  << "\ncookie_secure = off\n"
                                     // The days page is timed as read, not as kept from the run before.
                                     "days_cache_mb = 0\n";
  std::vector<std::string> args = {KADRUN_WEB_BINARY, "--config", (dir / "web.conf").string()};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t server = -1;
  posix_spawn(&server, argp[0], nullptr, nullptr, argp.data(), environ);
  httplib::Client c("127.0.0.1", port);
  // Generous, because building a month's file for all stations can keep the client waiting a long
  // time before the first byte arrives.
  c.set_read_timeout(600, 0);
  std::string cookie;
  // Doubles as the wait for the server to come up: a refused connection or a status other than 303
  // is tried again after 50 ms. The pauses add up to 10 s at most.
  for (int i = 0; i < 200 && cookie.empty(); ++i) {
    auto r = c.Post("/login", httplib::Params{{"name", "admin"}, {"password", "admin-password"}});
    // Only the part before the first semicolon is sent back; what follows in Set-Cookie are
    // attributes for the client. Without a semicolon, find gives npos and substr keeps the whole
    // value.
    if (r && r->status == 303) cookie = r->get_header_value("Set-Cookie").substr(0, r->get_header_value("Set-Cookie").find(';'));
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const httplib::Headers headers = {{"Cookie", cookie}};
  // Where the measurement under way keeps its output (empty: nowhere).
  std::string keep;
  auto page = [&](const std::string& path) {
    // path is copied because the closure outlives the argument it was made from. The client, the
    // headers and keep are taken by reference and live until main returns.
    return [&, path](std::size_t* bytes) {
      auto r = c.Get(path.c_str(), headers);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "kadrun-payroll-bench: %s: %s\n", path.c_str(),
                     r ? ("status " + std::to_string(r->status)).c_str() : httplib::to_string(r.error()).c_str());
        return false;
      }
      *bytes = r->body.size();
      // Written inside the timed call, so figures taken with --outputs include the saving and
      // compare best with others taken the same way. Each run overwrites the file, which leaves
      // the last one.
      if (!keep.empty()) std::ofstream(keep, std::ios::binary) << r->body;
      return true;
    };
  };
  const std::string out = (dir / "report.out").string();
  // Every report pairs each station by the settings its fill gave it.
  auto report = [&](std::vector<std::string> flags) {
    flags.insert(flags.begin(), {KADRUN_BINARY, "report"});
    flags.insert(flags.end(), {"--database", pg.conninfo(kDatabase), "--from", kFrom, "--to", kTo});
    return [flags, out, &keep](std::size_t* bytes) {
      const bool ok = run_to_file(flags, out) == 0;
      std::error_code ec;
      *bytes = static_cast<std::size_t>(fs::file_size(out, ec));
      if (!keep.empty()) fs::copy_file(out, keep, fs::copy_options::overwrite_existing, ec);
      return ok;
    };
  };
  const std::string month = std::string("from=") + kFrom + "&to=" + kTo;
  // One row of the result table. The closure is stored once and run in both rounds, so "before"
  // and "after" ask for exactly the same thing and differ only in the corrections in the database.
  // With the default 3 runs, a measure with times 20 is run 60 times.
  struct Measure {
    const char* name;  // of its kept output
    const char* what;
    std::function<bool(std::size_t*)> once;
    Timed before, after;
    // Runs of a small read for each run asked for: one takes some 20 ms,
    // within what a few runs tell apart from the machine's noise.
    int times = 1;
  } measures[] = {
      {"payroll-csv", "payroll file, CSV (web)", page("/payroll/file?" + month + "&format=csv"), {}, {}},
      // The whole month's "Days" of 50,000 employees would pass the rows a
      // sheet holds: 20 days of them.
      {"payroll-xlsx", "payroll file, XLSX, 20 days (web)", page(std::string("/payroll/file?from=") + kFrom + "&to=2026-11-20&format=xlsx"),
       {}, {}},
      {"totals-csv", "report totals --database, CSV", report({"totals", "--format", "csv"}), {}, {}},
      {"days-page", "days page, one station-month", page("/days?station=st-0001&" + month), {}, {}, 20},
      {"days-one", "report days --database, one station", report({"days", "--station", "st-0001", "--format", "csv"}), {}, {}, 20},
      {"days-all", "report days --database, all, CSV", report({"days", "--format", "csv"}), {}, {}},
  };
  // For an output directory "out" this gives out/payroll-csv-before, then out/payroll-csv-after.
  // It has to be called before timed, or the output would go to the previous measure's file.
  auto keep_as = [&](const Measure& m, const char* when) {
    keep = outputs.empty() ? "" : (fs::path(outputs) / (std::string(m.name) + "-" + when)).string();
  };
  // Must exist before the first measurement: neither the stream nor copy_file creates missing
  // directories, and neither failure is reported.
  if (!outputs.empty()) fs::create_directories(outputs);
  // All "before" figures are taken before correct runs, because the corrections stay in the
  // database and cannot be measured around afterwards.
  for (auto& m : measures) {
    keep_as(m, "before");
    m.before = timed(runs * m.times, m.once);
    std::printf("  %-38s %8.3f s best, %8.3f s median, %10zu bytes%s\n", m.what, m.before.best, m.before.median,
                m.before.bytes, m.before.ok ? "" : " (FAILED)");
    std::fflush(stdout);
  }
  const double correcting = now_s();
  if (!correct(pg, &why)) {
    std::fprintf(stderr, "kadrun-payroll-bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("\n%s corrections made in %.0f s\n\n",
              pg.query_value(kDatabase, "SELECT count(*) FROM corrections").c_str(), now_s() - correcting);
  std::printf("%-38s | %9s | %9s | %9s | %6s\n", "measured (best of runs)", "before s", "after s", "ratio", "ok");
  std::printf("---------------------------------------+-----------+-----------+-----------+-------\n");
  // The ratio compares the best times, which are disturbed least by other work on the machine: 2.0
  // s before and 3.0 s after print as 1.50. The ok column says yes only if all runs of both rounds
  // succeeded.
  for (auto& m : measures) {
    keep_as(m, "after");
    m.after = timed(runs * m.times, m.once);
    std::printf("%-38s | %9.3f | %9.3f | %9.2f | %6s\n", m.what, m.before.best, m.after.best,
                m.after.best / m.before.best, m.before.ok && m.after.ok ? "yes" : "NO");
    std::fflush(stdout);
  }
  if (hold) {
    std::printf("holding: psql '%s'; http://127.0.0.1:%d/ (admin / admin-password); SIGINT ends\n",
                pg.conninfo(kDatabase).c_str(), port);
    // Flushed before the wait, or the line with the addresses could sit in the buffer for as long
    // as the program holds.
    std::fflush(stdout);
    int got;
    sigwait(&wait_for, &got);
  }
  kill(server, SIGTERM);
  int status;
  // Waits for the server to end before its directory, with web.conf in it, is removed. The exit
  // status after this is 0 even if a measurement failed; that shows only in the table and on
  // standard error.
  waitpid(server, &status, 0);
  fs::remove_all(dir);
  return 0;
}

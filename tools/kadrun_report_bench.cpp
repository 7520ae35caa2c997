// Report benchmark: writes a large station directory (by default 256
// employees, ten years, eight events a day: about 7.5 million records,
// 260 MB), times `cat` reading all its logs, then times `kadrun report`
// on an empty station directory (its start), reading every log with no row
// selected (the reading itself), and for days and events in each format,
// and prints MB/s, the ratio to cat, records/s and peak memory.  Every
// run's output goes to /dev/null.
//
//   kadrun-report-bench [--kadrun PATH] [--dir DIR] [--employees N] [--years N]
//                       [--keep] [--runs N] [--generate-only]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "attendance/local_time.h"
#include "command_line/command_line.h"
#include "stationdir/station_dir.h"

namespace {

struct Timing {
  double seconds = 0;
  double user = 0;
  long peak_rss_kb = 0;
  int status = -1;
};

// Runs `argv` with standard output to /dev/null; wall time, user time and
// the peak resident size of the child.
Timing run(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int raw = 0;
  rusage use{};
  ::wait4(pid, &raw, 0, &use);
  Timing t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.user = static_cast<double>(use.ru_utime.tv_sec) + use.ru_utime.tv_usec / 1e6;
  t.peak_rss_kb = use.ru_maxrss;
  t.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return t;
}

Timing best_of(int runs, const std::vector<std::string>& argv) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    const Timing t = run(argv);
    if (i == 0 || t.seconds < best.seconds) best = t;
  }
  return best;
}

// Names as the station's keyboard gives them: some with blanks, some with
// code page 437 letters (0x81 is u-umlaut, 0x94 o-umlaut).
std::string employee_name(int i) {
  static const char* const kFirst[] = {"ANNA", "BORIS", "M\x81LLER", "J\x94RG", "CLERK", "EVA MARIA", "LI", "OTTO"};
  return std::string(kFirst[i % 8]) + " " + std::to_string(i);
}

struct Generated {
  uint64_t records = 0, bytes = 0;
};

// Eight events a day per employee: in, out for lunch, in, a status the
// site does not pair, out; some nights across midnight.
Generated generate(const std::string& dir, int employees, int years) {
  Generated g;
  const int64_t first_day = attendance::days_from_civil(2015, 1, 1);
  const int64_t days = static_cast<int64_t>(years) * 365 + years / 4;
  std::vector<char> buf(1 << 20);
  for (int e = 0; e < employees; ++e) {
    const std::string name = employee_name(e);
    const int staff = e % 256;
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      std::exit(2);
    }
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    for (int64_t d = first_day; d < first_day + days; ++d) {
      const attendance::LocalDateTime date = attendance::civil_from_days(d);
      const int day = date.day, month = date.month, year = date.year;
      const int shift = (e + static_cast<int>(d)) % 7;
      static const int kStatus[8] = {1, 5, 2, 1, 5, 5, 2, 5};
      static const int kHour[8] = {6, 8, 11, 12, 13, 14, 15, 16};
      for (int k = 0; k < 8; ++k) {
        const int n = std::fprintf(f, "%d %s %s %d %d:%d:%d|%d/%d/%d ", staff, name.c_str(), stationdir::kBayNames[(k + e) % 3],
                                   kStatus[k], kHour[k] + shift, (e * 7 + k * 13) % 60, (e + k) % 60, day, month,
                                   year);
        g.bytes += static_cast<uint64_t>(n);
        ++g.records;
      }
    }
    std::fclose(f);
  }
  std::FILE* conf = std::fopen((dir + "/kadrun.conf").c_str(), "w");
  std::fputs("status_in = 1\nstatus_out = 2\novertime_day_hours = 8\novertime_week_hours = 40\n"
             "break_after_hours = 6\nbreak_minutes = 30\n", conf);
  std::fclose(conf);
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  messages::speak_as_program("kadrun-report-bench");
  CLI::App app{"Times kadrun report on a generated station directory, beside cat.", "kadrun-report-bench"};
  std::string self = argv[0];
  std::string kadrun = self.substr(0, self.find_last_of('/') + 1) + "../station/kadrun";
  std::string dir;
  int employees = 256, years = 10, runs = 1;
  bool keep = false, generate_only = false;
  app.add_option("--kadrun", kadrun, "the kadrun program")->type_name("PATH");
  app.add_option("--dir", dir, "write the logs here (default: a new folder in /tmp)")->type_name("DIR");
  app.add_option("--employees", employees, "employees, one log each")->check(CLI::Range(1, 4096));
  app.add_option("--years", years, "years of events")->check(CLI::Range(1, 50));
  app.add_option("--runs", runs, "runs of each, the fastest counts")->check(CLI::Range(1, 20));
  app.add_flag("--keep", keep, "keep the logs afterwards");
  app.add_flag("--generate-only", generate_only, "write the logs into --dir and time nothing (for comparing outputs)");
  if (const auto end = command_line::parse(app, argc, argv)) return *end;

  if (dir.empty()) {
    char tmpl[] = "/tmp/kadrun-report-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 2;
    }
    dir = tmpl;
  } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(dir.c_str());
    return 2;
  }
  std::printf("generating %d employees x %d years x 8 events a day in %s ...\n", employees, years, dir.c_str());
  std::fflush(stdout);
  const Generated g = generate(dir, employees, years);
  const double mb = static_cast<double>(g.bytes) / 1e6;
  std::printf("%llu records, %.1f MB in %d logs\n\n", static_cast<unsigned long long>(g.records), mb, employees);
  if (generate_only) return 0;

  // cat of every log, the yardstick; a first pass warms the page cache.
  const std::string cat_all = "cat \"" + dir + "\"/* > /dev/null";
  run({"sh", "-c", cat_all});
  const Timing cat = best_of(runs, {"sh", "-c", cat_all});
  std::printf("%-8s %-6s %9s %9s %8s %12s %10s %s\n", "report", "format", "seconds", "MB/s", "x cat", "records/s",
              "peak RSS", "exit");
  std::printf("%-8s %-6s %9.3f %9.0f %8.2f %12s %10s\n", "cat", "", cat.seconds, mb / cat.seconds, 1.0, "", "");
  // The fixed cost of any report (the program's start, an empty station
  // directory), and the reading itself: every record read and parsed, none
  // in the period asked for, so no row is made.
  const std::string empty = dir + ".empty";  // beside the logs, not among them
  ::mkdir(empty.c_str(), 0755);
  for (const auto& [label, argv] : {std::pair<const char*, std::vector<std::string>>{
                                        "start", {kadrun, "report", "--dir", empty, "--format", "csv"}},
                                    {"read", {kadrun, "report", "--dir", dir, "--format", "csv", "--from",
                                              "9999-01-01"}}}) {
    const Timing t = best_of(runs, argv);
    std::printf("%-8s %-6s %9.3f %9.0f %8.2f %12.0f %7.0f MB %d\n", label, "", t.seconds,
                label == std::string("start") ? 0.0 : mb / t.seconds, t.seconds / cat.seconds,
                label == std::string("start") ? 0.0 : static_cast<double>(g.records) / t.seconds,
                t.peak_rss_kb / 1024.0, t.status);
  }
  ::rmdir(empty.c_str());
  for (const char* kind : {"days", "events"}) {
    for (const char* format : {"text", "csv", "html"}) {
      const Timing t = best_of(runs, {kadrun, "report", kind, "--dir", dir, "--format", format});
      if (t.status != 0) {
        std::printf("%-8s %-6s failed: exit status %d\n", kind, format, t.status);
        continue;
      }
      std::printf("%-8s %-6s %9.3f %9.0f %8.2f %12.0f %7.0f MB %d\n", kind, format, t.seconds, mb / t.seconds,
                  t.seconds / cat.seconds, static_cast<double>(g.records) / t.seconds, t.peak_rss_kb / 1024.0,
                  t.status);
      std::fflush(stdout);
    }
  }
  // The totals by month, and the workbooks (a sheet holds 1,048,575 rows:
  // the events of the last year only).
  const std::string all_from = "2015-01-01", all_to = std::to_string(2015 + years) + "-12-31";
  const std::string year_from = std::to_string(2015 + years - 1) + "-01-01";
  const std::vector<std::string> all = {"--from", all_from, "--to", all_to};
  struct Extra {
    const char* kind;
    const char* format;
    std::vector<std::string> args;
  };
  const Extra extras[] = {
      {"totals", "csv", {"totals", "--period", "month", "--format", "csv"}},
      {"totals", "xlsx", {"totals", "--period", "month", "--format", "xlsx"}},
      {"days", "xlsx", {"days", "--format", "xlsx"}},
      {"events1y", "xlsx", {"events", "--format", "xlsx", "--from", year_from}},
  };
  for (const Extra& x : extras) {
    std::vector<std::string> argv = {kadrun, "report", "--dir", dir};
    argv.insert(argv.end(), x.args.begin(), x.args.end());
    if (std::string(x.kind) == "totals") argv.insert(argv.end(), all.begin(), all.end());
    const Timing t = best_of(runs, argv);
    std::printf("%-8s %-6s %9.3f %9.0f %8.2f %12.0f %7.0f MB %d\n", x.kind, x.format, t.seconds, mb / t.seconds,
                t.seconds / cat.seconds, static_cast<double>(g.records) / t.seconds, t.peak_rss_kb / 1024.0, t.status);
    std::fflush(stdout);
  }
  if (!keep) std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}

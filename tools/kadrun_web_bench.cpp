// The web application's benchmark: a database of many stations on a
// private PostgreSQL server, the real kadrun-web, and clients at once on
// loopback.  Prints each page's latencies beside the time of its own SQL
// (EXPLAIN ANALYZE), so that the gap the program adds shows.  Not a test:
// it passes or fails nothing on its figures.
#include <httplib.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attendance/local_time.h"
#include "central/central_source.h"
#include "central/database.h"
#include "command_line/command_line.h"
#include "support/postgres/pg_server.h"
#include "tools/bench_database.h"
#include "web/accounts.h"
#include "web/attendance_views.h"
#include "web/open_items.h"
#include "web/sql.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kDatabase = "web_bench";

struct Options {
  int stations = 1000, employees = 50, clients = 32, cores = 4, rounds = 1, viewer_stations = 20;
  long events = 20'000'000;
  double seconds = 5;
};

double now_ms() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

bool fill(pgtest::Server& pg, const Options& o, std::string* why) {
  const long per_employee = std::max(8L, o.events / (static_cast<long>(o.stations) * o.employees));
  const long days = (per_employee + 7) / 8;
  const std::string S = std::to_string(o.stations), E = std::to_string(o.employees),
                    N = std::to_string(per_employee), D = std::to_string(days);
  if (!pg.exec(kDatabase,
               "INSERT INTO stations (station, time_zone, status_in, status_out, max_shift_hours, repeat_seconds, "
               "program_version, last_contact, register_size) "
               "SELECT format('st-%s', lpad(s::text, 4, '0')), 'UTC', '{1}', '{2}', 16, 60, 'bench', now(), " + E +
                   " FROM generate_series(1, " + S + ") s;"
               "INSERT INTO employees (station, position, staff_no, name) "
               "SELECT format('st-%s', lpad(s::text, 4, '0')), e, e::text, 'EMPLOYEE ' || e "
               "FROM generate_series(1, " + S + ") s, generate_series(1, " + E + ") e",
               why))
    return false;
  // Eight events a day: in and out four times, the last day ending at
  // the hour before now; every other employee is still in.
  const int batch = 50;
  for (int first = 1; first <= o.stations; first += batch) {
    const std::string last = std::to_string(std::min(o.stations, first + batch - 1));
    const double start = now_ms();
    if (!pg.exec(kDatabase,
                 "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time) "
                 "SELECT format('st-%s', lpad(s::text, 4, '0')), 'EMPLOYEE ' || e, k * 30, 1, '\\x41', e, "
                 "       'EMPLOYEE ' || e, 'R&D', "
                 "       CASE WHEN k % 8 % 2 = 0 OR (k = " + N + " - 1 AND e % 2 = 0) THEN 1 ELSE 2 END, "
                 "       date_trunc('minute', now() AT TIME ZONE 'UTC') - interval '11 hours' "
                 "       - (" + D + " - 1 - k / 8) * interval '1 day' "
                 "       + (ARRAY[0, 240, 255, 360, 390, 480, 495, 600])[k % 8 + 1] * interval '1 minute' "
                 "FROM generate_series(" + std::to_string(first) + ", " + last + ") s, generate_series(1, " + E +
                     ") e, generate_series(0, " + N + " - 1) k",
                 why))
      return false;
    std::printf("\r  stations %d to %s: %.1f s a batch", first, last.c_str(), (now_ms() - start) / 1000);
    std::fflush(stdout);
  }
  std::printf("\n");
  return pg.exec(kDatabase, "VACUUM ANALYZE", why);
}

// Milliseconds the server spends on `sql` (EXPLAIN ANALYZE), the median of five.
double sql_ms(central::Database& db, const std::string& sql, const std::vector<web::Param>& params) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const web::Rows r = web::run(db, ("EXPLAIN (ANALYZE, FORMAT JSON) " + sql).c_str(), params);
    if (!r.ok() || r.count() == 0) return -1;
    const std::string plan = r.at(0, 0);
    const auto at = plan.find("\"Execution Time\": ");
    if (at == std::string::npos) return -1;
    runs.push_back(std::atof(plan.c_str() + at + 18));
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

struct Figures {
  long requests = 0, failed = 0;
  double seconds = 0, p50 = 0, p99 = 0, max = 0;
  double server_cpu_ms = 0, database_cpu_ms = 0, bench_cpu_ms = 0;  // in all, over the run
  double bytes = 0;                                                  // of the answers, in all
};

// CPU time of a process (all its threads) in milliseconds; 0 when it is gone.
double process_cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The database's CPU for the servers' connections: every other session of
// the application's role (the servers not being measured sit idle).
double database_cpu_ms(central::Database& as_web) {
  const web::Rows r = web::run(as_web,
                               "SELECT pid FROM pg_stat_activity WHERE usename = current_user AND pid <> pg_backend_pid()");
  double sum = 0;
  for (int i = 0; i < r.count(); ++i) sum += process_cpu_ms(std::atoi(r.at(i, 0).c_str()));
  return sum;
}

// `clients` at once, each asking for `paths` in turn (client t starting at
// its t-th), for the options' seconds.
Figures load(int port, int server_pid, central::Database& as_web, const Options& o, int clients,
             const std::string& user, const std::string& password, const std::vector<std::string>& paths) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<long> failed{0};
  std::atomic<double> bytes{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  double start = 0, end = 0;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      c.set_read_timeout(60, 0);
      const double asked = now_ms();
      auto r = c.Post("/login", httplib::Params{{"name", user}, {"password", password}});
      const double signed_in = now_ms() - asked;
      std::string cookie;
      if (r && r->status == 303) {
        const std::string set = r->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
      } else {
        std::fprintf(stderr, "kadrun-web-bench: sign-in of %s after %.0f ms: %s\n", user.c_str(), signed_in,
                     r ? ("status " + std::to_string(r->status)).c_str() : httplib::to_string(r.error()).c_str());
      }
      const httplib::Headers headers = {{"Cookie", cookie}};
      ++ready;
      while (!go) std::this_thread::yield();
      auto& mine = latencies[static_cast<std::size_t>(t)];
      double got = 0;
      for (std::size_t k = static_cast<std::size_t>(t); now_ms() < end; ++k) {
        const std::string& path = paths[k % paths.size()];
        const double before = now_ms();
        auto page = c.Get(path.c_str(), headers);
        mine.push_back(now_ms() - before);
        if (page) got += static_cast<double>(page->body.size());
        if (!page || page->status != 200) {
          if (failed++ == 0)
            std::fprintf(stderr, "kadrun-web-bench: %s: %s\n", path.c_str(),
                         page ? ("status " + std::to_string(page->status)).c_str() : httplib::to_string(page.error()).c_str());
        }
      }
      bytes = bytes + got;
    });
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One request of each path first, so that a count worked out once a
  // minute is not timed.
  {
    httplib::Client warm("127.0.0.1", port);
    auto r = warm.Post("/login", httplib::Params{{"name", user}, {"password", password}});
    if (r) {
      const std::string set = r->get_header_value("Set-Cookie");
      for (const std::string& path : paths) warm.Get(path.c_str(), httplib::Headers{{"Cookie", set.substr(0, set.find(';'))}});
    }
  }
  const double server_before = process_cpu_ms(server_pid), database_before = database_cpu_ms(as_web),
               bench_before = own_cpu_ms();
  start = now_ms();
  end = start + o.seconds * 1000;
  go = true;
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = (now_ms() - start) / 1000;
  f.bench_cpu_ms = own_cpu_ms() - bench_before;
  f.server_cpu_ms = process_cpu_ms(server_pid) - server_before;
  f.database_cpu_ms = database_cpu_ms(as_web) - database_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  f.requests = static_cast<long>(all.size());
  f.failed = failed;
  f.bytes = bytes;
  if (!all.empty()) {
    f.p50 = all[all.size() / 2];
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.max = all.back();
  }
  return f;
}

std::string date_days_ago(int days) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

// The navigation's count of open items over every station, as an admin
// sees it: the whole count of the week (what a look cost when nothing was
// known), the probe alone, a look when nothing changed, and a look after
// one station's record.
void open_item_figures(central::Database& owner, const std::string& conninfo) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const int64_t today = attendance::days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  const int monday = attendance::civil_from_days(today - (tm.tm_wday + 6) % 7).date_key();
  const int sunday = attendance::civil_from_days(today - (tm.tm_wday + 6) % 7 + 6).date_key();
  web::Pool pool(conninfo, 2);
  std::string why;
  auto lease = pool.take(&why);
  if (!lease) {
    std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
    return;
  }
  std::vector<web::Station> stations;
  if (!web::visible_stations(*lease, true, {}, &stations, &why)) {
    std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
    return;
  }
  std::vector<std::string> ids;
  std::vector<const web::Station*> all;
  for (const auto& s : stations) {
    ids.push_back(s.id);
    all.push_back(&s);
  }
  auto median_ms = [](int runs, const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      const double start = now_ms();
      f();
      ms.push_back(now_ms() - start);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  report::Selection week;
  week.from = monday;
  week.to = sunday;
  std::map<std::string, int> counts;
  const double at_once = median_ms(3, [&] { web::count_open_items(*lease, all, week, &counts, &why); });
  const double grouped = median_ms(3, [&] {
    // In groups of 32 stations, as the counting thread reads them.
    for (std::size_t i = 0; i < all.size(); i += 32) {
      std::vector<const web::Station*> group(all.begin() + static_cast<long>(i),
                                             all.begin() + static_cast<long>(std::min(all.size(), i + 32)));
      web::count_open_items(*lease, group, week, &counts, &why);
    }
  });
  long items = 0;
  for (const auto& [id, n] : counts) items += n;
  std::map<std::string, std::string> marks;
  const double probe = median_ms(9, [&] { web::station_marks(*lease, ids, monday, &marks, &why); });
  web::OpenItemCounts navigation(pool);
  int shown = -1;
  for (int i = 0; i < 600 && shown < 0; ++i) {  // the first look leaves the stations to the counting thread
    shown = navigation.look(*lease, stations, monday, sunday);
    if (shown < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double unchanged = median_ms(9, [&] { shown = navigation.look(*lease, stations, monday, sunday); });
  const double one_changed = median_ms(9, [&] {
    web::run(owner, "UPDATE stations SET last_record_at = clock_timestamp() WHERE station = 'st-0001'");
    shown = navigation.look(*lease, stations, monday, sunday);
  });
  std::printf("\nopen items of the week %d to %d, %zu stations: %ld items (the navigation shows %d)\n", monday, sunday,
              stations.size(), items, shown);
  std::printf("  every station in one read (before)  %9.1f ms\n", at_once);
  std::printf("  every station, 32 a read            %9.1f ms\n", grouped);
  std::printf("  the probe alone                     %9.1f ms\n", probe);
  std::printf("  a look, nothing changed             %9.1f ms\n", unchanged);
  std::printf("  a look after one station's record   %9.1f ms (with the owner's UPDATE that stands for it)\n",
              one_changed);
  std::fflush(stdout);
}

// A kadrun-web on `port` for the database `conninfo` with the settings
// lines `extra`, pinned to the first `cores` cores; its pid, or -1.
pid_t start_server(const std::string& binary, const fs::path& dir, const std::string& conninfo, int port, int cores,
                   bool* pinned, const std::string& extra = "") {
  const fs::path config = dir / ("web-" + std::to_string(port) + ".conf");
  std::ofstream(config) << "database = " << conninfo << "\nlisten = 127.0.0.1:" << port << "\ncookie_secure = off\n"
                        << extra;
  std::vector<std::string> args = {binary, "--config", config.string()};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t server = -1;
  if (posix_spawn(&server, argp[0], nullptr, nullptr, argp.data(), environ) != 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
  *pinned = sched_setaffinity(server, sizeof set, &set) == 0;
  for (int i = 0; i < 200; ++i) {
    // One that ended (its port taken by another program) answers nothing.
    int status;
    if (waitpid(server, &status, WNOHANG) == server) return -1;
    httplib::Client probe("127.0.0.1", port);
    if (probe.Get("/login")) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  messages::speak_as_program("kadrun-web-bench");
  Options o;
  CLI::App app{"Measures kadrun-web on a generated database of many stations, with clients at once.",
               "kadrun-web-bench"};
  app.add_option("--stations", o.stations, "stations (default 1000)");
  app.add_option("--employees", o.employees, "employees a station (default 50)");
  app.add_option("--events", o.events, "events in all (default 20000000)");
  app.add_option("--clients", o.clients, "clients at once (default 32)");
  app.add_option("--cores", o.cores, "cores the server may use (default 4)");
  app.add_option("--seconds", o.seconds, "seconds a page is asked for (default 5)");
  app.add_option("--rounds", o.rounds, "times each page is measured on each server, taking turns (default 1)");
  app.add_option("--viewer-stations", o.viewer_stations,
                 "stations of the viewer whose days are asked for, one station-month a request (default 20)");
  std::vector<std::string> binaries;
  app.add_option("--server", binaries,
                 "a kadrun-web to measure (again for several, measured in turns on the same database; "
                 "default the one built with this)");
  std::string database;
  app.add_option("--database", database,
                 "the application role's connection string of a database a held run fills and keeps: "
                 "measure on it instead of filling one");
  std::string only;
  app.add_option("--only", only, "measure only the pages whose name holds this text (e.g. Days)");
  bool hold = false;
  app.add_flag("--hold", hold, "keep the database and the server after measuring, until SIGINT");
  if (const auto end = command_line::parse(app, argc, argv)) return *end;
  if (binaries.empty()) binaries.push_back(KADRUN_WEB_BINARY);
  signal(SIGPIPE, SIG_IGN);
  const sigset_t wait_for = bench_db::block_sigint_if(hold);

  std::optional<pgtest::Server> pg;
  std::string why, web_conninfo = database;
  const web::Actor bench{"bench", "local"};
  std::vector<std::string> viewed;
  for (int s = 1; s <= o.viewer_stations; ++s) {
    char id[16];
    std::snprintf(id, sizeof id, "st-%04d", s);
    viewed.push_back(id);
  }
  const web::User admin{"admin", web::Role::admin, false, {}}, viewer{"one", web::Role::viewer, false, {"st-0001"}},
      many{"many", web::Role::viewer, false, viewed};
  central::Database db;  // as the owner, when this run fills the database
  if (database.empty()) {
    pg.emplace();
    if (!bench_db::scratch_database(*pg, kDatabase, "kadrun-web-bench", &db)) return 1;
    std::printf("filling: %d stations x %d employees, %ld events ...\n", o.stations, o.employees, o.events);
    const double fill_start = now_ms();
    if (!fill(*pg, o, &why)) {
      std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
      return 1;
    }
    std::printf("filled in %.0f s: %s events\n", (now_ms() - fill_start) / 1000,
                pg->query_value(kDatabase, "SELECT count(*) FROM events").c_str());
    if (!web::add_user(db, bench, admin, "admin-password", &why) ||
        !web::add_user(db, bench, viewer, "viewer-password", &why) ||
        !web::add_user(db, bench, many, "viewer-password", &why) ||
        !pg->exec(kDatabase, "CREATE ROLE web_bench LOGIN IN ROLE kadrun_web", &why)) {
      std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
      return 1;
    }
    web_conninfo = pg->conninfo_as("web_bench", kDatabase);
  }

  // The SQL is timed as the application's role: row-level security applies.
  central::Database as_web;
  if (!as_web.connect(web_conninfo, &why)) {
    std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
    return 1;
  }
  if (!database.empty()) {
    // A held run of an older benchmark may lack the viewer of many stations.
    web::User found;
    bool exists = false;
    if (!web::find_user(as_web, many.name, &found, &exists, &why) ||
        (!exists && !web::add_user(as_web, bench, many, "viewer-password", &why))) {
      std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
      return 1;
    }
  }

  char scratch[] = "/tmp/kadrun-web-bench-XXXXXX";
  const fs::path dir = mkdtemp(scratch);
  struct Running {
    std::string binary;
    int port;
    pid_t pid;
  };
  std::vector<Running> servers;
  bool pinned = true;
  // `extra` settings lines; `fallback` instead when a server refuses them.
  auto start = [&](const std::string& binary, const std::string& extra, const std::string& fallback,
                   std::vector<Running>* into) {
    int port = 0;
    pid_t pid = -1;
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
      port = 18000 + (getpid() + static_cast<int>(servers.size() * 5 + into->size() * 101 + attempt) * 7919) % 20000;
      pid = start_server(binary, dir, web_conninfo, port, o.cores, &pinned, extra);
      if (pid < 0 && extra != fallback) pid = start_server(binary, dir, web_conninfo, port, o.cores, &pinned, fallback);
    }
    if (pid < 0) {
      std::fprintf(stderr, "kadrun-web-bench: cannot start %s\n", binary.c_str());
      return false;
    }
    into->push_back({binary, port, pid});
    return true;
  };
  for (const std::string& binary : binaries) {
    if (!start(binary, "", "", &servers)) return 1;
    std::printf("server %zu: %s on 127.0.0.1:%d\n", servers.size(), binary.c_str(), servers.back().port);
  }
  auto stop = [](std::vector<Running>* running) {
    for (const Running& r : *running) kill(r.pid, SIGTERM);
    for (const Running& r : *running) {
      int status;
      waitpid(r.pid, &status, 0);
    }
    running->clear();
  };
  // The same programs keeping no days, for the days read anew at every
  // look (one older than the setting keeps none anyway), started after the
  // others stopped: the database's connections would not last for all.
  std::vector<Running> keeping_none;
  std::printf("%s; %d clients at once, %.0f s a page, %d round(s); %ld processors\n\n",
              pinned ? (std::to_string(o.cores) + " cores a server").c_str() : "all cores", o.clients, o.seconds,
              o.rounds, sysconf(_SC_NPROCESSORS_ONLN));

  const std::string from = date_days_ago(30), to = date_days_ago(0);
  std::vector<std::string> every;
  const web::Rows list = web::run(as_web, "SELECT station FROM stations ORDER BY station");
  for (int i = 0; i < list.count(); ++i) every.push_back(list.at(i, 0));
  // The days' reading as the central source asks for it: one station's
  // effective events (and the voided ones, for the remarks) of the range
  // and its margins for the pairs across its edges, put in time order by
  // the program.
  const std::string days_sql = central::corrected_rows_query(true, true, true, false, true, false);
  const std::string read_from = date_days_ago(32), read_to = date_days_ago(-2);
  // The days are asked for each of the viewer's stations in turn, so that
  // no figure rests on one station's month asked for again and again.
  const double days_sql_ms = sql_ms(as_web, days_sql, {web::text_array({"st-0001"}), read_from, read_to, "{}"});
  std::vector<std::string> days_paths;
  for (const std::string& s : viewed) days_paths.push_back("/days?station=" + s + "&from=" + from + "&to=" + to);
  struct Page {
    const char* what;
    std::string user, password;
    std::vector<std::string> paths;
    double sql;
    const std::vector<Running>* on;
  } pages[] = {
      {"Present now, one station", "one", "viewer-password", {"/"},
       sql_ms(as_web, web::kPresentNowQuery, {web::text_array({"st-0001"})}), &servers},
      {"Days, one station-month", "many", "viewer-password", days_paths, days_sql_ms, &servers},
      {"Present now, all stations", "admin", "admin-password", {"/"},
       sql_ms(as_web, web::kPresentNowQuery, {web::text_array(every)}), &servers},
      {"Days, not cached", "many", "viewer-password", days_paths, days_sql_ms, &keeping_none},
  };
  // Each page alone (one client: its own latency), then with the clients
  // at once; on each server in turn.  CPU is per request: the server's, its
  // database sessions', the benchmark's own.
  std::printf("%-26s | %2s | %7s | %8s | %7s | %7s | %7s | %7s | %7s | %7s | %7s | %7s | %7s | %6s\n", "page",
              "sv", "clients", "requests", "req/s", "p50 ms", "p99 ms", "max ms", "SQL ms", "srv cpu", "db cpu",
              "bnch cpu", "KB/page", "failed");
  std::printf("---------------------------+----+---------+----------+---------+---------+---------+---------+---------+"
              "---------+---------+---------+---------+-------\n");
  for (const Page& p : pages) {
    if (p.on == &keeping_none && std::string(p.what).find(only) != std::string::npos) {
      stop(&servers);
      for (const std::string& binary : binaries) {
        if (!start(binary, "days_cache_mb = 0\n", "", &keeping_none)) return 1;
        std::printf("server %zu keeping no days: %s on 127.0.0.1:%d\n", keeping_none.size(), binary.c_str(),
                    keeping_none.back().port);
      }
    }
    for (const int clients : {1, o.clients})
      for (int round = 0; round < o.rounds && std::string(p.what).find(only) != std::string::npos; ++round)
        for (std::size_t sv = 0; sv < p.on->size(); ++sv) {
          const Running& server = (*p.on)[sv];
          const Figures f = load(server.port, server.pid, as_web, o, clients, p.user, p.password, p.paths);
          const double n = std::max(1L, f.requests);
          std::printf("%-26s | %2zu | %7d | %8ld | %7.0f | %7.1f | %7.1f | %7.1f | %7.1f | %7.2f | %7.2f | %7.2f | %7.1f | %6ld\n",
                      p.what, sv + 1, clients, f.requests, f.requests / f.seconds, f.p50, f.p99, f.max, p.sql,
                      f.server_cpu_ms / n, f.database_cpu_ms / n, f.bench_cpu_ms / n, f.bytes / n / 1024, f.failed);
          std::fflush(stdout);
        }
  }
  if (pg) open_item_figures(db, web_conninfo);
  if (hold) {
    std::printf("holding: psql '%s'; ", web_conninfo.c_str());
    for (const auto* running : {&servers, &keeping_none})
      for (const Running& r : *running) std::printf("http://127.0.0.1:%d/ ", r.port);
    std::printf("(admin / admin-password); SIGINT ends\n");
    std::fflush(stdout);
    int got;
    sigwait(&wait_for, &got);
  }
  stop(&servers);
  stop(&keeping_none);
  fs::remove_all(dir);
  return 0;
}

// The web application's benchmark: a database of many stations on a
// private PostgreSQL server, the real kadrun-web, and clients at once on
// loopback.  Prints each page's latencies beside the time of its own SQL
// (EXPLAIN ANALYZE), so that the gap the program adds shows.  Not a test:
// it passes or fails nothing on its figures.
#include <httplib.h>
#include <sched.h>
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
#include <functional>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "attendance/local_time.h"
#include "central/central_source.h"
#include "central/database.h"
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
  int stations = 1000, employees = 50, clients = 32, cores = 4;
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
};

Figures load(int port, const Options& o, int clients, const std::string& user, const std::string& password,
             const std::string& path) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<long> failed{0};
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
      while (now_ms() < end) {
        const double before = now_ms();
        auto page = c.Get(path.c_str(), headers);
        mine.push_back(now_ms() - before);
        if (!page || page->status != 200) {
          if (failed++ == 0)
            std::fprintf(stderr, "kadrun-web-bench: %s: %s\n", path.c_str(),
                         page ? ("status " + std::to_string(page->status)).c_str() : httplib::to_string(page.error()).c_str());
        }
      }
    });
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One request first, so that a count worked out once a minute is not timed.
  {
    httplib::Client warm("127.0.0.1", port);
    auto r = warm.Post("/login", httplib::Params{{"name", user}, {"password", password}});
    if (r) {
      const std::string set = r->get_header_value("Set-Cookie");
      warm.Get(path.c_str(), httplib::Headers{{"Cookie", set.substr(0, set.find(';'))}});
    }
  }
  start = now_ms();
  end = start + o.seconds * 1000;
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.requests = static_cast<long>(all.size());
  f.failed = failed;
  f.seconds = (now_ms() - start) / 1000;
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
}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Measures kadrun-web on a generated database of many stations, with clients at once.",
               "kadrun-web-bench"};
  app.add_option("--stations", o.stations, "stations (default 1000)");
  app.add_option("--employees", o.employees, "employees a station (default 50)");
  app.add_option("--events", o.events, "events in all (default 20000000)");
  app.add_option("--clients", o.clients, "clients at once (default 32)");
  app.add_option("--cores", o.cores, "cores the server may use (default 4)");
  app.add_option("--seconds", o.seconds, "seconds a page is asked for (default 5)");
  bool hold = false;
  app.add_flag("--hold", hold, "keep the database and the server after measuring, until SIGINT");
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);
  const sigset_t wait_for = bench_db::block_sigint_if(hold);

  pgtest::Server pg;
  central::Database db;
  if (!bench_db::scratch_database(pg, kDatabase, "kadrun-web-bench", &db)) return 1;
  std::string why;
  std::printf("filling: %d stations x %d employees, %ld events ...\n", o.stations, o.employees, o.events);
  const double fill_start = now_ms();
  if (!fill(pg, o, &why)) {
    std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("filled in %.0f s: %s events\n", (now_ms() - fill_start) / 1000,
              pg.query_value(kDatabase, "SELECT count(*) FROM events").c_str());
  const web::Actor bench{"bench", "local"};
  web::User admin{"admin", web::Role::admin, false, {}}, viewer{"one", web::Role::viewer, false, {"st-0001"}};
  if (!web::add_user(db, bench, admin, "admin-password", &why) || !web::add_user(db, bench, viewer, "viewer-password", &why) ||
      !pg.exec(kDatabase, "CREATE ROLE web_bench LOGIN IN ROLE kadrun_web", &why)) {
    std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
    return 1;
  }

  char scratch[] = "/tmp/kadrun-web-bench-XXXXXX";
  const fs::path dir = mkdtemp(scratch);
  const int port = 18000 + getpid() % 20000;
  std::ofstream(dir / "web.conf") << "database = " << pg.conninfo_as("web_bench", kDatabase) << "\nlisten = 127.0.0.1:"
                                  << port << "\ncookie_secure = off\n";
  const std::string config = (dir / "web.conf").string();
  std::vector<std::string> args = {KADRUN_WEB_BINARY, "--config", config};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t server = -1;
  posix_spawn(&server, argp[0], nullptr, nullptr, argp.data(), environ);
  cpu_set_t cores;
  CPU_ZERO(&cores);
  for (int c = 0; c < o.cores; ++c) CPU_SET(c, &cores);
  const bool pinned = sched_setaffinity(server, sizeof cores, &cores) == 0;
  for (int i = 0; i < 200; ++i) {
    httplib::Client probe("127.0.0.1", port);
    if (probe.Get("/login")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("kadrun-web on 127.0.0.1:%d, %s; %d clients at once, %.0f s a page; %ld processors\n\n", port,
              pinned ? (std::to_string(o.cores) + " cores").c_str() : "all cores", o.clients, o.seconds,
              sysconf(_SC_NPROCESSORS_ONLN));

  // The SQL is timed as the application's role: row-level security applies.
  central::Database as_web;
  if (!as_web.connect(pg.conninfo_as("web_bench", kDatabase), &why)) {
    std::fprintf(stderr, "kadrun-web-bench: %s\n", why.c_str());
    return 1;
  }
  const std::string from = date_days_ago(30), to = date_days_ago(0);
  std::vector<std::string> every;
  const web::Rows list = web::run(db, "SELECT station FROM stations ORDER BY station");
  for (int i = 0; i < list.count(); ++i) every.push_back(list.at(i, 0));
  // The days' reading as the central source asks for it: one station's
  // effective events (and the voided ones, for the remarks) of the range
  // and its margins for the pairs across its edges, put in time order by
  // the program.
  const std::string days_sql = central::effective_events_query(true, false);
  const std::string read_from = date_days_ago(32), read_to = date_days_ago(-2);
  struct Page {
    const char* what;
    std::string user, password, path;
    double sql;
  } pages[] = {
      {"Present now, one station", "one", "viewer-password", "/",
       sql_ms(as_web, web::kPresentNowQuery, {web::text_array({"st-0001"})})},
      {"Days, one station-month", "one", "viewer-password", "/days?station=st-0001&from=" + from + "&to=" + to,
       sql_ms(as_web, days_sql, {web::text_array({"st-0001"}), read_from, read_to, "{}"})},
      {"Present now, all stations", "admin", "admin-password", "/", sql_ms(as_web, web::kPresentNowQuery, {web::text_array(every)})},
  };
  // Each page alone (one client: its own latency), then with the clients at once.
  std::printf("%-28s | %7s | %8s | %7s | %8s | %8s | %8s | %8s | %6s\n", "page", "clients", "requests", "req/s", "p50 ms",
              "p99 ms", "max ms", "SQL ms", "failed");
  std::printf("-----------------------------+---------+----------+---------+----------+----------+----------+----------+-------\n");
  for (const Page& p : pages)
    for (const int clients : {1, o.clients}) {
      const Figures f = load(port, o, clients, p.user, p.password, p.path);
      std::printf("%-28s | %7d | %8ld | %7.0f | %8.1f | %8.1f | %8.1f | %8.1f | %6ld\n", p.what, clients, f.requests,
                  f.requests / f.seconds, f.p50, f.p99, f.max, p.sql, f.failed);
      std::fflush(stdout);
    }
  open_item_figures(db, pg.conninfo_as("web_bench", kDatabase));
  if (hold) {
    std::printf("holding: psql '%s'; http://127.0.0.1:%d/ (admin / admin-password); SIGINT ends\n",
                pg.conninfo_as("web_bench", kDatabase).c_str(), port);
    std::fflush(stdout);
    int got;
    sigwait(&wait_for, &got);
  }
  kill(server, SIGTERM);
  int status;
  waitpid(server, &status, 0);
  fs::remove_all(dir);
  return 0;
}

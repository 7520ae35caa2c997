#include "report/command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "attendance/local_time.h"
#include "report/file_source.h"
#include "report/formats.h"
#include "report/output.h"
#include "report/totals_table.h"
#include "report/xlsx_report.h"
#include "stationdir/exit_status.h"

namespace report {

namespace {

// YYYY-MM-DD, a real date, as a YYYYMMDD key.
std::optional<int> parse_date(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  const int64_t days = attendance::days_from_civil(y, m, d);
  if (attendance::days_from_civil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) <= days) return std::nullopt;
  return (y * 100 + m) * 100 + d;
}

// The date key `days` days after (before, when negative) `date`, kept
// within the years 1 to 9999.
int shift_date(int date, int days) {
  const auto t = attendance::civil_from_days(
      attendance::days_from_civil(date / 10000, date / 100 % 100, date % 100) + days);
  if (t.year < 1) return 10101;
  if (t.year > 9999) return 99991231;
  return t.date_key();
}

std::string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// A progress line on standard error, only when that is a terminal, and
// only once a report has run long enough for one to help.
class ProgressBar {
 public:
  ProgressBar() : shown_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}
  void update(const EventSource::Progress& p) {
    if (!shown_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double part = p.bytes_total ? static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total) : 1;
    const int filled = static_cast<int>(part * 30 + 0.5);
    std::fprintf(stderr, "\r\033[Kkadrun report: [%.*s%.*s] %llu of %llu logs, %.1f of %.1f MB", filled,
                 "##############################", 30 - filled, "------------------------------",
                 static_cast<unsigned long long>(p.files_done), static_cast<unsigned long long>(p.files_total),
                 static_cast<double>(p.bytes_done) / 1e6, static_cast<double>(p.bytes_total) / 1e6);
    drawn_ = true;
  }
  void clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_, last_;
};

// The name of this host, for a station without a station_id.
std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

Selection reading_range(const Selection& range, const PairingRules& rules) {
  Selection reading = range;
  const int margin = rules.max_shift_hours / 24 + 2;
  if (reading.from) reading.from = shift_date(reading.from, -margin);
  if (reading.to) reading.to = shift_date(reading.to, margin);
  return reading;
}

int run_command(int argc, char** argv, const SettingsReader& read_settings, const CentralSourceMaker& central,
                const XlsxMaker& xlsx) {
  CLI::App app{
      "Reports what the attendance logs of a station directory hold: 'days' (one row per employee and day, "
      "with first and last event, count, worked time and remarks), 'events' (one row per record) or 'totals' "
      "(per employee: days present, worked time, overtime and open exceptions, for payroll). The logs are only "
      "read, also while the station runs.",
      "kadrun report"};
  std::string kind_name = "days", dir = ".", from_text, to_text, format_name, output;
  std::vector<int> staff;
  app.add_option("kind", kind_name, "days (default), events or totals")
      ->check(CLI::IsMember({"days", "events", "totals"}).description(""))
      ->type_name("");
  app.add_option("--dir", dir, "station directory (default: the current directory)")->type_name("DIR");
  app.add_option("--from", from_text, "first day, local date, included")->type_name("YYYY-MM-DD");
  app.add_option("--to", to_text, "last day, local date, included")->type_name("YYYY-MM-DD");
  app.add_option("--staff", staff, "only this staff number, 0 to 255 (may repeat)")
      ->check(CLI::Range(0, 255).description(""))
      ->type_name("N")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--format", format_name, "text (default), csv, html or xlsx")
      ->check(CLI::IsMember({"text", "csv", "html", "xlsx"}).description(""))
      ->type_name("FORMAT");
  std::string period_name;
  int month_start_day = 0;
  app.add_option("--period", period_name, "totals: one block per week (Monday to Sunday) or month")
      ->check(CLI::IsMember({"week", "month"}).description(""))
      ->type_name("PERIOD");
  app.add_option("--month-start-day", month_start_day, "totals by month: months begin on day N, 1 to 28 (default 1)")
      ->check(CLI::Range(1, 28).description(""))
      ->type_name("N");
  app.add_option("--output", output, "write to FILE (replaced in one step) instead of standard output")
      ->type_name("FILE");
  std::string database;
  std::vector<std::string> stations;
  if (central) {
    app.add_option("--database", database, "every station's events from the central database (kadrun sync)")
        ->type_name("CONNINFO");
    app.add_option("--station", stations, "with --database: only this station (may repeat)")
        ->type_name("ID")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  app.footer(
      "Settings in DIR/kadrun.conf: status_in = 1,3 and status_out = 2,4 (status numbers) pair ins with outs for "
      "worked time; max_shift_hours (default 16) is the longest pair; repeat_seconds (default 60) the window in "
      "which a repeated status is named in remarks. For totals: overtime_day_hours and overtime_week_hours (overtime "
      "thresholds), break_after_hours and break_minutes (a day longer than that loses the break).\n" +
      stationdir::exit_status_help("kadrun report"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "kadrun report: %s\nRun 'kadrun report --help' for the usage.\n", e.what());
    return 2;
  }

  if (kind_name != "totals" && (!period_name.empty() || month_start_day != 0)) {
    std::fprintf(stderr, "kadrun report: %s is for totals only\n", period_name.empty() ? "--month-start-day" : "--period");
    return 2;
  }
  if (month_start_day != 0 && period_name != "month") {
    std::fprintf(stderr, "kadrun report: --month-start-day needs --period month\n");
    return 2;
  }
  if (format_name == "xlsx" && !xlsx) {
    std::fprintf(stderr, "kadrun report: this program cannot write XLSX\n");
    return 2;
  }
  if (format_name == "xlsx" && output.empty() && ::isatty(STDOUT_FILENO) == 1) {
    std::fprintf(stderr, "kadrun report: a workbook is no text for a terminal: give --output FILE or redirect "
                         "standard output\n");
    return 2;
  }
  if (!stations.empty() && database.empty()) {
    std::fprintf(stderr, "kadrun report: --station needs --database\n");
    return 2;
  }

  Selection range;
  for (const auto& [text, key, flag] : {std::tuple{&from_text, &range.from, "--from"},
                                        std::tuple{&to_text, &range.to, "--to"}}) {
    if (text->empty()) continue;
    const auto date = parse_date(*text);
    if (!date) {
      std::fprintf(stderr, "kadrun report: %s '%s' is not a date YYYY-MM-DD\n", flag, text->c_str());
      return 2;
    }
    *key = *date;
  }
  if (range.from != 0 && range.to != 0 && range.from > range.to) {
    std::fprintf(stderr, "kadrun report: --from %s lies after --to %s\n", from_text.c_str(), to_text.c_str());
    return 2;
  }
  range.staff.insert(staff.begin(), staff.end());
  const Kind kind = kind_name == "events" ? Kind::events : kind_name == "totals" ? Kind::totals : Kind::days;
  const Format format = format_name == "csv"    ? Format::csv
                        : format_name == "html" ? Format::html
                        : format_name == "xlsx" ? Format::xlsx
                                                : Format::text;
  if (kind == Kind::totals && (range.from == 0 || range.to == 0)) {
    std::fprintf(stderr, "kadrun report: totals need --from and --to\n");
    return 2;
  }

  ReportSettings settings;
  std::string error;
  if (!read_settings(dir, &settings, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  const PairingRules& rules = settings.pairing;
  TotalsOptions totals{settings.totals, period_name == "week"    ? Period::week
                                        : period_name == "month" ? Period::month
                                                                 : Period::whole,
                       month_start_day == 0 ? 1 : month_start_day,
                       settings.station.empty() ? host_name() : settings.station};
  if (kind == Kind::totals) {
    const TotalsRules& t = settings.totals;
    if ((t.break_after_minutes > 0) != (t.break_minutes > 0)) {
      std::fprintf(stderr, "kadrun report: %s is set without %s in %s/kadrun.conf\n",
                   t.break_minutes > 0 ? "break_minutes" : "break_after_hours",
                   t.break_minutes > 0 ? "break_after_hours" : "break_minutes", dir.c_str());
      return 2;
    }
    if (!rules.configured()) {
      std::fprintf(stderr, "kadrun report: totals need status_in and status_out in %s/kadrun.conf\n", dir.c_str());
      return 2;
    }
  }
  if ((rules.in & rules.out).any()) {
    for (int s = 0; s < 256; ++s)
      if (rules.in[s] && rules.out[s]) {
        std::fprintf(stderr, "kadrun report: status %d is in both status_in and status_out of %s/kadrun.conf\n", s,
                     dir.c_str());
        return 2;
      }
  }

  Heading heading;
  heading.made = now_text();
  heading.period = range.from && range.to ? date_text(range.from) + " to " + date_text(range.to)
                   : range.from           ? "from " + date_text(range.from)
                   : range.to             ? "up to " + date_text(range.to)
                                          : "all dates";
  const bool pairs = kind != Kind::events || format == Format::html;
  if (pairs && !rules.configured()) {
    heading.note = std::string("Worked time is not computed: ") +
                   (rules.in.none() && rules.out.none() ? "status_in and status_out are"
                    : rules.in.none()                   ? "status_in is"
                                                        : "status_out is") +
                   " not set in the settings file.";
  }

  // Pairs reach across the period's edges: read a little more than shown.
  Selection reading = range;
  if (kind == Kind::totals) reading.from = monday_of(reading.from);  // weekly overtime counts from Monday
  if (pairs) reading = reading_range(reading, rules);

  ProgressBar bar;
  auto notice = [&](const std::string& line) {
    bar.clear();
    std::fprintf(stderr, "kadrun report: %s\n", line.c_str());
  };
  std::unique_ptr<EventSource> events;
  if (!database.empty()) {
    events = central(database, stations, reading, notice, &error);
  } else {
    auto files = std::make_unique<FileSource>(reading, notice);
    if (files->open(dir, &error)) events = std::move(files);
  }
  if (!events) {
    std::fprintf(stderr, "kadrun report: %s\n", error.c_str());
    return 2;
  }
  EventSource& source = *events;
  heading.origin = source.origin();

  // Before the output: a program that cannot write workbooks may hand the
  // report over to one that can.
  XlsxReport workbook;
  if (format == Format::xlsx && !workbook.open(xlsx, &error)) {
    std::fprintf(stderr, "kadrun report: %s\n", error.c_str());
    return 2;
  }

  OutputFile file;
  if (!output.empty() && !file.open(output, dir, &error)) {
    std::fprintf(stderr, "kadrun report: %s\n", error.c_str());
    return 2;
  }
  if (format == Format::csv && !heading.note.empty()) std::fprintf(stderr, "kadrun report: %s\n", heading.note.c_str());

  Sink sink(output.empty() ? STDOUT_FILENO : file.fd());
  const auto tick = [&] { bar.update(source.progress()); };
  if (format == Format::xlsx) {
    const bool written = workbook.write(kind, source, range, rules, totals, sink, tick, &error);
    bar.clear();
    if (!written) {
      std::fprintf(stderr, "kadrun report: %s\n", error.c_str());
      return 2;
    }
  } else if (kind == Kind::totals) {
    DaysBuilder days(rules, false);
    read_days(source, days, tick);
    bar.clear();
    totals_table(format, make_totals(days, source, range, totals), days, totals, heading, sink);
    sink.flush();
  } else {
    write_report(kind, format, source, range, rules, heading, sink, tick);
  }
  bar.clear();
  if (sink.failed()) {
    std::fprintf(stderr, "kadrun report: cannot write the report%s: %s\n",
                 output.empty() ? "" : (" to '" + output + "'").c_str(), sink.error().c_str());
    return 2;
  }
  if (!output.empty() && !file.commit(&error)) {
    std::fprintf(stderr, "kadrun report: %s\n", error.c_str());
    return 2;
  }
  return source.incomplete() ? 1 : 0;
}

}  // namespace report

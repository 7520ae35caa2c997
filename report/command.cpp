/*
 * Turns the arguments of the report command into a checked selection, pairing rules and output,
 * then reads the events and writes the report. Arguments are refused before any settings are read;
 * the source is opened next, the output after it, and the output is committed last, once neither
 * source nor sink has failed. Events come either from one station directory or from the central
 * database, where totals may be read by several sources at once. The exit status is 0 for a whole
 * report and 1 for one made from incomplete sources; failures have statuses of their own.
 */
#include "command_line/command_line.h"
#include "report/command.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "attendance/local_time.h"
#include "messages/messages.h"
#include "messages/shown_value.h"
#include "report/file_source.h"
#include "report/formats.h"
#include "report/output.h"
#include "report/totals_table.h"
#include "report/xlsx_report.h"
#include "settings/settings.h"
#include "stationdir/exit_status.h"

namespace report {

namespace {

using messages::say;

// A value given by the user, quoted and cut to a readable length.
std::string in_quotes(std::string_view value) { return "'" + messages::shown(value) + "'"; }

// YYYY-MM-DD, a real date, as a YYYYMMDD key.
std::optional<int> parse_date(const std::string& s) {
  // Length and dashes are checked first, so the fixed positions below exist and the substrings
  // hold digits only by the time std::stoi sees them.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  // A day past the month's end counts on into the next month, so the date is real only if it lies
  // before the first of that month. 2023-02-30 lands on 2 March, not before 1 March, and is
  // refused. December compares with 1 January of the next year.
  const int64_t days = attendance::days_from_civil(y, m, d);
  if (attendance::days_from_civil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) <= days) return std::nullopt;
  // 2024-03-05 becomes (2024 * 100 + 3) * 100 + 5 = 20240305, so keys compare as integers in date
  // order.
  return (y * 100 + m) * 100 + d;
}

// The date key `days` days after (before, when negative) `date`, kept
// within the years 1 to 9999.
int shift_date(int date, int days) {
  // The key is taken apart, moved as a day count and put together again, so month ends and leap
  // days come out right: 20240301 moved by -1 gives 20240229.
  const auto t = attendance::civil_from_days(
      attendance::days_from_civil(date / 10000, date / 100 % 100, date % 100) + days);
  // The clamps are the keys of 0001-01-01 and 9999-12-31, which keep a margin at the edge of the
  // calendar from yielding a key that is no date.
  if (t.year < 1) return 10101;
  if (t.year > 9999) return 99991231;
  return t.date_key();
}

// Local time with its numeric offset, so the heading stays clear when read in another zone. The
// text takes about 25 characters, well within the buffer.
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
  // last_ copies start_, which works because start_ is declared before it and members are
  // initialised in that order.
  ProgressBar() : shown_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}
  void update(const EventSource::Progress& p) {
    if (!shown_) return;
    const auto now = Clock::now();
    // Nothing is drawn in the first half second, and afterwards at most five times a second, so
    // calling this for every event stays cheap.
    if (now - start_ < std::chrono::milliseconds(500) || now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    // With no bytes to read the bar counts as full, which also avoids dividing by zero.
    const double part = p.bytes_total ? static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total) : 1;
    // Rounded to the nearest of 30 cells: a quarter done gives 7.5 + 0.5 = 8 filled and 22 open.
    // The two counts serve as precisions that cut the strings below.
    const int filled = static_cast<int>(part * 30 + 0.5);
    // The carriage return and erase sequence redraw the same line, and no newline is written, so
    // clear() can wipe it later.
    std::fprintf(stderr, "\r\033[K%s[%.*s%.*s] %llu of %llu logs, %.1f of %.1f MB", messages::prefix().c_str(), filled,
                 "##############################", 30 - filled, "------------------------------",
                 static_cast<unsigned long long>(p.files_done), static_cast<unsigned long long>(p.files_total),
                 static_cast<double>(p.bytes_done) / 1e6, static_cast<double>(p.bytes_total) / 1e6);
    drawn_ = true;
  }
  // Does nothing unless a bar stands on the screen, so it can be called before any message and
  // more than once.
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
  // Zeroed, and one byte is withheld from gethostname, so a name cut to fit still ends in a NUL.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Under an address-space limit the allocator's arenas, one reserved per
// thread, would take most of it: a few are shared instead.
void limit_allocator_arenas() {
  rlimit as{};
  // Without a limit, or when it cannot be read, the allocator keeps its usual setting.
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

// Both ends move outwards by the days a shift may span plus two: 16 hours gives 0 + 2 = 2 days, 30
// hours gives 1 + 2 = 3. With 2, March 2024 is read from 20240228 to 20240402. An end of 0 is open
// and stays open.
Selection reading_range(const Selection& range, const PairingRules& rules) {
  Selection reading = range;
  const int margin = rules.max_shift_hours / 24 + 2;
  if (reading.from) reading.from = shift_date(reading.from, -margin);
  if (reading.to) reading.to = shift_date(reading.to, margin);
  return reading;
}

// An empty `central` means the database flags are not offered at all, and an empty `xlsx` that the
// format is known but refused.
int run_command(int argc, char** argv, const SettingsReader& read_settings, const CentralSourceMaker& central,
                const XlsxMaker& xlsx) {
  messages::speak_as("report");
  CLI::App app{
      "Reports what the attendance logs of a station directory hold: 'days' (one row per employee and day, "
      "with first and last event, count, worked time and remarks), 'events' (one row per record) or 'totals' "
      "(per employee: days present, worked time, overtime and open exceptions, for payroll). The logs are only "
      "read, also while the station runs.",
      "kadrun report"};
  // Every value is taken as text and checked here, so that each message is
  // this program's own and shows the value cut to a readable length.
  std::string kind_name = "days";
  // Flags that may be given once are lists too, so that a repetition is seen and refused below
  // instead of one value silently winning.
  std::vector<std::string> dirs, froms, tos, staff_texts, formats, periods, month_start_days, outputs, databases,
      stations, connection_texts;
  bool raw = false;
  const auto many = CLI::MultiOptionPolicy::TakeAll;
  // Unknown arguments are collected rather than thrown, and are refused after parsing in this
  // program's own words.
  app.allow_extras();
  app.add_option("kind", kind_name, "days (default), events or totals")->type_name("");
  // Each occurrence of a flag takes exactly one value. Otherwise a list option would go on
  // collecting, and in "--dir x events" the report kind would be swallowed as a second directory.
  app.add_option("--dir", dirs, "station directory (default: the current directory)")
      ->type_name("DIR")
      ->allow_extra_args(false)->multi_option_policy(many);
  app.add_option("--from", froms, "first day, local date, included")->type_name("YYYY-MM-DD")->allow_extra_args(false)->multi_option_policy(many);
  app.add_option("--to", tos, "last day, local date, included")->type_name("YYYY-MM-DD")->allow_extra_args(false)->multi_option_policy(many);
  app.add_option("--staff", staff_texts, "only this staff number, 0 to 255 (may repeat)")
      ->type_name("N")
      ->allow_extra_args(false)->multi_option_policy(many);
  app.add_option("--format", formats, "text (default), csv, html or xlsx")
      ->type_name("FORMAT")
      ->allow_extra_args(false)
      ->multi_option_policy(many);
  app.add_option("--period", periods, "totals: one block per week (Monday to Sunday) or month")
      ->type_name("PERIOD")
      ->allow_extra_args(false)
      ->multi_option_policy(many);
  app.add_option("--month-start-day", month_start_days, "totals by month: months begin on day N, 1 to 28 (default 1)")
      ->type_name("N")
      ->allow_extra_args(false)
      ->multi_option_policy(many);
  app.add_option("--output", outputs,
                 "write to FILE instead of standard output: a regular file is replaced in one step once the "
                 "report is whole; a FIFO, terminal or other character device, or a socket is written into; a "
                 "symbolic link is refused")
      ->type_name("FILE")
      ->allow_extra_args(false)->multi_option_policy(many);
  // Left out without a central source, so these flags are then refused like any unknown argument
  // and do not appear in the help.
  if (central) {
    app.add_option("--database", databases,
                   "every station's events from the central database (kadrun sync), each station paired and counted "
                   "by its own settings and time zone as shipped (no --dir is read); totals name its payroll numbers, "
                   "one row per payroll number")
        ->type_name("CONNINFO")
        ->allow_extra_args(false)->multi_option_policy(many);
    app.add_option("--station", stations, "with --database: only this station (may repeat)")
        ->type_name("ID")
        ->allow_extra_args(false)->multi_option_policy(many);
    app.add_flag("--raw", raw, "with --database: the records as shipped, without the timekeepers' corrections");
    app.add_option("--connections", connection_texts,
                   "with --database: totals read the stations on N connections at once, 1 to " +
                       std::to_string(kMostConnections) + " (default " + std::to_string(kDefaultConnections) + ")")
        ->type_name("N")
        ->allow_extra_args(false)->multi_option_policy(many);
  }
  app.footer("Settings in DIR/kadrun.conf:\n" +
             station::settings_entries({"status_in", "status_out", "max_shift_hours", "repeat_seconds",
                                        "overtime_day_hours", "overtime_week_hours", "break_after_hours",
                                        "break_minutes"}) +
             "\nLocal times follow TZ (or /etc/localtime); a TZ that names no time zone is refused. With --database "
             "each station pairs by its own settings and time zone as shipped instead.\n\n" +
      stationdir::exit_status_help("kadrun report"));
  command_line::add_completion_helper(app);
  // A flag that takes a value, given last or before another flag: CLI11
  // would take the next flag as missing, with a text of its own.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    for (const char* flag : {"--dir", "--from", "--to", "--staff", "--format", "--period", "--month-start-day",
                             "--output", "--database", "--station", "--connections"}) {
      // Only the bare spelling is looked at; "--from=2024-03-01" carries its value and passes by.
      // Database flags that were not registered are skipped here, so that they are reported as
      // unknown and not as lacking a value.
      if (arg != flag || (!central && (arg == "--database" || arg == "--station" || arg == "--connections"))) continue;
      // A lone "-" counts as a value, but anything longer that begins with a dash does not:
      // "--staff -5" is told that the flag needs a value.
      if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) {
        return command_line::refuse(std::string(flag) + " needs a value");
      }
    }
  }
  // The help request derives from ParseError, so its handler has to come first; the other way
  // round, asking for help would be refused as an error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    return command_line::refuse(command_line::reason(e));
  }
  if (!app.remaining().empty()) return command_line::refuse(command_line::unknown(app.remaining().front()));
  // Each flag but --staff and --station once.
  for (const auto& [values, flag] : {std::pair{&dirs, "--dir"},
                                     std::pair{&froms, "--from"}, std::pair{&tos, "--to"},
                                     std::pair{&formats, "--format"}, std::pair{&periods, "--period"},
                                     std::pair{&month_start_days, "--month-start-day"}, std::pair{&outputs, "--output"},
                                     std::pair{&databases, "--database"}, std::pair{&connection_texts, "--connections"}}) {
    // The first two values are shown. The same value given twice is refused as well.
    if (values->size() > 1) {
      return command_line::refuse(std::string(flag) + " given more than once (" + in_quotes((*values)[0]) + ", " +
                                  in_quotes((*values)[1]) + ")");
    }
  }
  const std::string dir = dirs.empty() ? "." : dirs[0];
  const std::string from_text = froms.empty() ? "" : froms[0], to_text = tos.empty() ? "" : tos[0];
  const std::string format_name = formats.empty() ? "text" : formats[0];
  const std::string period_name = periods.empty() ? "" : periods[0];
  const std::string output = outputs.empty() ? "" : outputs[0];
  const std::string database = databases.empty() ? "" : databases[0];
  if (kind_name != "days" && kind_name != "events" && kind_name != "totals") {
    return command_line::refuse("unknown report kind " + in_quotes(kind_name) + " (days, events or totals)");
  }
  if (format_name != "text" && format_name != "csv" && format_name != "html" && format_name != "xlsx") {
    return command_line::refuse("--format " + in_quotes(format_name) + " is not a format (text, csv, html or xlsx)");
  }
  // Tests the list and not the text, so an explicitly empty --period is refused instead of passing
  // for one not given.
  if (!periods.empty() && period_name != "week" && period_name != "month") {
    return command_line::refuse("--period " + in_quotes(period_name) + " is not a period (week or month)");
  }
  // 0 stands for "not given" until the totals options turn it into 1. The upper bound of 28 is a
  // day that every month has.
  int month_start_day = 0;
  if (!month_start_days.empty()) {
    const std::string& text = month_start_days[0];
    // At most two digits reach std::stoi, so it can neither throw nor overflow; other text becomes
    // 0 and fails the range check.
    const bool digits = !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
    month_start_day = digits ? std::stoi(text) : 0;
    if (month_start_day < 1 || month_start_day > 28) {
      return command_line::refuse("--month-start-day " + in_quotes(text) + " is not a day 1 to 28");
    }
  }
  if (kind_name != "totals" && (!period_name.empty() || month_start_day != 0)) {
    say(std::string(period_name.empty() ? "--month-start-day" : "--period") + " is for totals only");
    return stationdir::kExitUsage;
  }
  if (month_start_day != 0 && period_name != "month") {
    say("--month-start-day needs --period month");
    return stationdir::kExitUsage;
  }
  if (format_name == "xlsx" && !xlsx) {
    say("this program cannot write XLSX");
    return stationdir::kExitUsage;
  }
  // An empty name would otherwise read as no --output at all and send the report to standard
  // output.
  if (!outputs.empty() && output.empty()) {
    say("--output names no file");
    return stationdir::kExitUsage;
  }
  std::vector<int> staff;
  for (const std::string& text : staff_texts) {
    // The length limit bounds std::stoi: "255" passes, "256" fails on its value and "0255" on its
    // length.
    const bool digits = !text.empty() && text.size() <= 3 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(text) > 255) {
      say("--staff " + in_quotes(text) + " is not a staff number (0 to 255)");
      return stationdir::kExitUsage;
    }
    staff.push_back(std::stoi(text));
  }

  // Only direct output to a terminal is refused; a pipe or a redirected file may receive the
  // workbook.
  if (format_name == "xlsx" && output.empty() && ::isatty(STDOUT_FILENO) == 1) {
    say("a workbook is no text for a terminal: give --output FILE or redirect standard output");
    return stationdir::kExitUsage;
  }
  if (raw && database.empty()) {
    say("--raw needs --database");
    return stationdir::kExitUsage;
  }
  if (!stations.empty() && database.empty()) {
    say("--station needs --database");
    return stationdir::kExitUsage;
  }
  int connections = kDefaultConnections;
  if (!connection_texts.empty()) {
    const std::string& text = connection_texts[0];
    const bool digits = !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos;
    connections = digits ? std::stoi(text) : 0;
    if (connections < 1 || connections > kMostConnections)
      return command_line::refuse("--connections " + in_quotes(text) + " is not a number 1 to " +
                                  std::to_string(kMostConnections));
    if (database.empty()) {
      say("--connections needs --database");
      return stationdir::kExitUsage;
    }
  }

  Selection range;
  // An end without a text keeps the key 0, which stands for an open end in the code that follows.
  for (const auto& [text, key, flag] : {std::tuple{&from_text, &range.from, "--from"},
                                        std::tuple{&to_text, &range.to, "--to"}}) {
    if (text->empty()) continue;
    const auto date = parse_date(*text);
    if (!date) {
      say(std::string(flag) + " " + in_quotes(*text) + " is not a date YYYY-MM-DD");
      return stationdir::kExitUsage;
    }
    *key = *date;
  }
  if (range.from != 0 && range.to != 0 && range.from > range.to) {
    say("--from " + from_text + " lies after --to " + to_text);
    return stationdir::kExitUsage;
  }
  range.staff.insert(staff.begin(), staff.end());
  const Kind kind = kind_name == "events" ? Kind::events : kind_name == "totals" ? Kind::totals : Kind::days;
  const Format format = format_name == "csv"    ? Format::csv
                        : format_name == "html" ? Format::html
                        : format_name == "xlsx" ? Format::xlsx
                                                : Format::text;
  // Past this point totals have both ends, which the step back to Monday below depends on: it
  // takes range.from as a real date.
  if (kind == Kind::totals && (range.from == 0 || range.to == 0)) {
    say("totals need --from and --to");
    return stationdir::kExitUsage;
  }

  std::string error;
  // Comes before anything that needs local time, including the heading's time stamp, and applies
  // with --database as well.
  if (!attendance::check_time_zone(&error)) {
    say(error);
    return stationdir::kExitUsage;
  }
  // From the central database every station pairs and counts by its own
  // settings and zone, as the forwarder shipped them: no station
  // directory is read.
  const bool by_station = !database.empty();
  if (by_station && !dirs.empty())
    say("--dir " + in_quotes(dirs[0]) + " is not read with --database: each station follows its own settings "
        "and time zone as shipped");
  // With --database this keeps its defaults, so the checks on pairing and break rules below are
  // passed over in that case.
  ReportSettings settings;
  if (!by_station && !read_settings(dir, &settings, &error)) {
    say(error);
    return stationdir::kExitUsage;
  }
  const PairingRules& rules = settings.pairing;
  // Defaults are filled in here: the whole range as one period, months from day 1, and this host's
  // name for a station that has none.
  TotalsOptions totals{settings.totals, period_name == "week"    ? Period::week
                                        : period_name == "month" ? Period::month
                                                                 : Period::whole,
                       month_start_day == 0 ? 1 : month_start_day,
                       settings.station.empty() ? host_name() : settings.station};
  // From the central database each station's totals follow its own
  // settings, as the forwarder shipped them, and name its payroll numbers.
  totals.by_station = kind == Kind::totals && by_station;
  if (kind == Kind::totals && !totals.by_station) {
    const TotalsRules& t = settings.totals;
    // The two break settings make sense only together: 360 minutes with a break of 0 is refused,
    // naming break_minutes as the one lacking, while 0 and 0 means no break rule.
    if ((t.break_after_minutes > 0) != (t.break_minutes > 0)) {
      say(std::string(t.break_minutes > 0 ? "break_minutes" : "break_after_hours") + " is set without " +
          (t.break_minutes > 0 ? "break_after_hours" : "break_minutes") + " in " + in_quotes(dir) + "/kadrun.conf");
      return stationdir::kExitUsage;
    }
    if (!rules.configured()) {
      say("totals need status_in and status_out in " + in_quotes(dir) + "/kadrun.conf");
      return stationdir::kExitUsage;
    }
  }
  // A status in both sets would make an event an arrival and a departure at once. The loop names
  // the lowest such status and always returns, since the intersection is not empty.
  if (!by_station && (rules.in & rules.out).any()) {
    for (int s = 0; s < 256; ++s)
      if (rules.in[s] && rules.out[s]) {
        say("status " + std::to_string(s) + " is in both status_in and status_out of " + in_quotes(dir) +
            "/kadrun.conf");
        return stationdir::kExitUsage;
      }
  }

  Heading heading;
  heading.made = now_text();
  heading.period = range.from && range.to ? date_text(range.from) + " to " + date_text(range.to)
                   : range.from           ? "from " + date_text(range.from)
                   : range.to             ? "up to " + date_text(range.to)
                                          : "all dates";
  // The HTML page is built from paired days even for events, so it needs the wider reading and the
  // note as well.
  const bool pairs = kind != Kind::events || format == Format::html;
  // Days can still be reported without the status settings, so this is a note where totals were
  // refused above.
  if (pairs && !rules.configured() && !by_station) {
    heading.note = std::string("Worked time is not computed: ") +
                   (rules.in.none() && rules.out.none() ? "status_in and status_out are"
                    : rules.in.none()                   ? "status_in is"
                                                        : "status_out is") +
                   " not set in the settings file.";
  }

  // Pairs reach across the period's edges: read a little more than shown.
  Selection reading = range;
  // `range` keeps the dates asked for and is what the tables are given; only `reading` grows. A
  // start of Wednesday 20240306 becomes Monday 20240304, and a margin of 2 days then makes it
  // 20240302.
  if (kind == Kind::totals) reading.from = monday_of(reading.from);  // weekly overtime counts from Monday
  // By station, the source reads as far as the stations' shifts reach.
  if (pairs && !by_station) reading = reading_range(reading, rules);
  reading.as_shipped = raw;
  reading.with_settings = by_station;
  reading.with_voided = kind != Kind::events;
  // Days and totals pair each station apart: its events need only be in
  // order within it (their rows are ordered by staff number, station and
  // log, not by what came first), and the stations of totals can be read
  // on several connections.
  const bool stations_apart = kind == Kind::totals && by_station;
  reading.station_after_station = kind != Kind::events && by_station;
  // Everything but totals by station is read as a single share, so the loop that opens further
  // sources does not run.
  reading.shares = stations_apart ? connections : 1;

  ProgressBar bar;
  std::mutex saying;  // sources of stations apart are read on threads of their own
  // Wipes the progress bar before speaking, so that a message starts on an empty line. Bar and
  // message are under one lock, which keeps lines from different sources apart.
  auto notice = [&](const std::string& line) {
    const std::lock_guard<std::mutex> hold(saying);
    bar.clear();
    say(line);
  };
  // Declared before the source, so that a failure anywhere below leaves no
  // temporary file behind.
  OutputFile file;
  end_on_allocation_failure(output);
  // Has to run before the sources start threads, since each thread may otherwise get an arena of
  // its own.
  limit_allocator_arenas();
  try {
    std::unique_ptr<EventSource> events;
    std::vector<std::unique_ptr<EventSource>> other_shares;  // of the stations, beside `events`
    if (!database.empty()) {
      events = central(database, stations, reading, notice, &error);
      // With 4 connections the source above takes `reading` as it is, and this loop opens shares
      // 1, 2 and 3.
      for (int share = 1; events && share < reading.shares; ++share) {
        Selection part = reading;
        part.share = share;
        other_shares.push_back(central(database, stations, part, notice, &error));
        // Dropping the first source makes one failed share fail the whole: the loop stops, and the
        // check below reports the error. A report lacking some stations is never begun.
        if (!other_shares.back()) events.reset();
      }
    } else {
      auto files = std::make_unique<FileSource>(reading, notice);
      // Ownership passes on only after a successful open, so an empty `events` means failure on
      // either path.
      if (files->open(dir, &error)) events = std::move(files);
    }
    if (!events) {
      say(error);
      return stationdir::kExitUsage;
    }
    EventSource& source = *events;
    heading.origin = source.origin();

    // Before the output: a program that cannot write workbooks may hand the
    // report over to one that can.
    XlsxReport workbook;
    if (format == Format::xlsx && !workbook.open(xlsx, &error)) {
      say(error);
      return stationdir::kExitUsage;
    }

    // Opened only once the source and the workbook writer are ready, so a failure up to here has
    // not touched the target.
    if (!output.empty() && !file.open(output, by_station ? "" : dir, &error)) {
      say(error);
      return stationdir::kExitUsage;
    }
    if ((format == Format::csv || format == Format::xlsx) && !heading.note.empty()) say(heading.note);  // no heading

    Sink sink(output.empty() ? STDOUT_FILENO : file.fd());
    // Progress is taken from the first source alone, also when several shares are being read.
    const auto tick = [&] { bar.update(source.progress()); };
    // Plain pointers for the calls below; `events` and `other_shares` go on owning the sources.
    std::vector<EventSource*> all_shares = {&source};
    for (const auto& share : other_shares) all_shares.push_back(share.get());
    // One failed share is enough, since its stations would be lacking from the totals.
    const auto failed = [&] {
      for (const EventSource* share : all_shares)
        if (share->failed()) return true;
      return false;
    };
    const auto incomplete = [&] {
      for (const EventSource* share : all_shares)
        if (share->incomplete()) return true;
      return false;
    };
    if (stations_apart) {
      const TotalsModel model = read_station_totals(all_shares, range, totals, tick);
      bar.clear();
      if (format == Format::xlsx) {
        // A workbook may also fail because a source did. That case is left to the common check
        // below, which tells what became of the output.
        if (!workbook.write_totals(model, totals, sink, &error) && !failed()) {
          say(error);
          return stationdir::kExitUsage;
        }
      } else {
        totals_table(format, model, totals, heading, sink);
        // Pushes out what is still buffered, so that a late write error shows in sink.failed()
        // before the commit.
        sink.flush();
      }
    } else if (format == Format::xlsx) {
      const bool written = workbook.write(kind, source, range, rules, totals, sink, tick, &error);
      bar.clear();
      if (!written && !source.failed()) {
        say(error);
        return stationdir::kExitUsage;
      }
    } else if (kind == Kind::totals) {
      const TotalsModel model = read_totals(source, range, rules, totals, tick);
      bar.clear();
      totals_table(format, model, totals, heading, sink);
      sink.flush();
    } else {
      write_report(kind, format, source, range, rules, heading, sink, tick);
    }
    bar.clear();
    // Asked before the sink's state and before the commit: a report cut short by its source may
    // have been written without any error. What the message says of the output depends on whether
    // the target is replaced at the end or written into directly.
    if (failed()) {
      say("the report was not made" + std::string(output.empty() ? "" : "; --output " + in_quotes(output) +
                                                                         (file.replaces() ? " is left as it was"
                                                                                          : " got part of it")));
      return stationdir::kExitUsage;
    }
    if (sink.failed()) {
      say(std::string("cannot write the report") + (output.empty() ? "" : " to " + in_quotes(output)) + ": " + sink.error());
      return stationdir::kExitUsage;
    }
    // The last step that can fail. Each return before it leaves a file that would be replaced with
    // its old contents.
    if (!output.empty() && !file.commit(&error)) {
      say(error);
      return stationdir::kExitUsage;
    }
    // An incomplete report is still written and committed; only the status tells a calling script
    // that something was left out.
    return incomplete() ? 1 : 0;
  } catch (const std::bad_alloc&) {
    // The bar and the output file are declared outside the try block, so both can still be used
    // here.
    bar.clear();
    say("not enough memory to make the report (see 'ulimit -v')" +
        std::string(output.empty() || !file.replaces() ? "" : "; --output " + in_quotes(output) + " is left as it was"));
    return stationdir::kExitUsage;
  }
}

}  // namespace report

// `kadrun report totals` and the XLSX workbooks: the payroll rules day by
// day, the blocks of weeks and months, the real binary on a station
// directory across clock changes and week ends, and the workbooks read by
// the programs payroll opens them with (LibreOffice, openpyxl).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include "report/formats.h"
#include "report/output.h"
#include "report/totals.h"
#include "report/totals_table.h"
#include "report/xlsx_report.h"
#include "report/xlsx_writer.h"
#include "support/csv_rows.h"
#include "support/program_run.h"

namespace {

using report::Block;
using report::DayRow;
using report::TotalsRules;

// A day as pairing leaves it: `seconds` worked in pairs begun that day.
DayRow worked_day(int date, int64_t seconds) {
  // Dates are plain numbers, year first, so 20240304 is 4 March 2024. The two events stand for one
  // in and one out, with `seconds` between them before any break is taken off.
  DayRow row;
  row.date = date;
  row.events = 2;
  row.worked = seconds;
  row.has_pair = true;
  return row;
}

// Rows carry worked time in seconds while the rules and the expected totals are in minutes, so the
// inputs below are built from these two units.
constexpr int64_t kHour = 3600, kMinute = 60;

// The four rule values are the daily overtime threshold, the weekly one, the length of day past
// which a break is due, and the break itself, in minutes. A zero switches its rule off: under
// week40 a day of 12 hours earns no overtime for being long, only for what it adds past 40 hours.
TEST(TotalsRules, DayByDay) {
  const TotalsRules day8{8 * 60, 0, 0, 0};
  const TotalsRules week40{0, 40 * 60, 0, 0};
  const TotalsRules both{8 * 60, 40 * 60, 0, 0};
  const TotalsRules break6{0, 0, 6 * 60, 30};
  // `worked` and `overtime` hold one entry for each day from `from` on, so rows before it feed the
  // week but have no expected value of their own.
  struct Case {
    const char* what;
    TotalsRules rules;
    std::vector<DayRow> rows;
    int from;
    std::vector<int> worked, overtime;  // minutes, per day shown
  };
  // The day is added to the date as a plain number, with no calendar behind it, so a list must end
  // within March. The longest one here has six days and ends on the 9th.
  auto week_of = [](std::vector<int64_t> seconds) {  // from Monday 2024-03-04 on
    std::vector<DayRow> rows;
    for (std::size_t i = 0; i < seconds.size(); ++i) rows.push_back(worked_day(20240304 + static_cast<int>(i), seconds[i]));
    return rows;
  };
  // With both thresholds, five days of 9 hours give 5 hours of daily overtime and 40 ordinary
  // hours, so Saturday's single hour is all overtime. Had the daily overtime counted towards the
  // week, Friday would have passed 40 hours already. A break never takes a day below its
  // threshold: 6:10 less 30 minutes would be 5:40 and is held at 6:00, while 9:00 becomes 8:30, or
  // 510 minutes.
  const Case cases[] = {
      {"on the daily threshold exactly: none", day8, week_of({8 * kHour}), 20240304, {480}, {0}},
      {"seconds past it are cut with the minute", day8, week_of({8 * kHour + 59}), 20240304, {480}, {0}},
      {"one minute past it", day8, week_of({8 * kHour + kMinute}), 20240304, {481}, {1}},
      {"the week reaches its threshold exactly on Friday", week40, week_of({8 * kHour, 8 * kHour, 8 * kHour, 8 * kHour, 8 * kHour, 2 * kHour}),
       20240304, {480, 480, 480, 480, 480, 120}, {0, 0, 0, 0, 0, 120}},
      {"the day the week passes it takes only the excess", week40, week_of({10 * kHour, 10 * kHour, 10 * kHour, 12 * kHour}),
       20240304, {600, 600, 600, 720}, {0, 0, 0, 120}},
      {"daily overtime is not counted again for the week", both, week_of({9 * kHour, 9 * kHour, 9 * kHour, 9 * kHour, 9 * kHour, 1 * kHour}),
       20240304, {540, 540, 540, 540, 540, 60}, {60, 60, 60, 60, 60, 60}},
      {"a new week starts on Monday", week40, {worked_day(20240310, 41 * kHour), worked_day(20240311, 41 * kHour)},
       20240310, {2460, 2460}, {60, 60}},
      {"the week counts from its Monday though the range starts on Thursday", week40,
       week_of({10 * kHour, 10 * kHour, 10 * kHour, 10 * kHour, 2 * kHour}), 20240307, {600, 120}, {0, 120}},
      {"on the break threshold exactly: no break", break6, week_of({6 * kHour}), 20240304, {360}, {0}},
      {"just past it: never below it", break6, week_of({6 * kHour + 10 * kMinute}), 20240304, {360}, {0}},
      {"well past it: the whole break", break6, week_of({9 * kHour}), 20240304, {510}, {0}},
      {"overtime counts after the break", TotalsRules{8 * 60, 0, 6 * 60, 30}, week_of({9 * kHour}), 20240304, {510}, {30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows go in whole, even those before `from`. In the Thursday case Monday to Thursday make
    // 40 hours, so Friday's 2 hours are overtime though three of those days are not shown. The end
    // date lies past the last row of each case, so it cuts nothing off.
    const auto days = report::day_totals(c.rows, c.rules, c.from, 20240310 + 7);
    std::vector<int> worked, overtime;
    for (const auto& d : days) {
      worked.push_back(d.worked);
      overtime.push_back(d.overtime);
    }
    // Comparing whole vectors also checks how many days came back, so a day too many or too few
    // fails here as well as a wrong value.
    EXPECT_EQ(worked, c.worked);
    EXPECT_EQ(overtime, c.overtime);
  }
}

// A block never reaches outside the asked range, and blocks follow each other without a gap or an
// overlap. A lost or doubled day at a border would be a day paid wrongly.
TEST(TotalsRules, BlocksOfWeeksAndMonths) {
  using report::Period;
  struct Case {
    const char* what;
    int from, to;
    Period period;
    int start_day;
    std::vector<Block> blocks;
  };
  // 1 March 2024 is a Friday, so the first week is cut to three days and the last, from Monday the
  // 11th, to two. With a start day of 26 a month runs to the 25th of the next, so a range from 1
  // February first gets the rest of the month begun on 26 January.
  const Case cases[] = {
      {"whole range", 20240301, 20240331, Period::whole, 1, {{20240301, 20240331}}},
      {"weeks cut to the range", 20240301, 20240312, Period::week, 1,
       {{20240301, 20240303}, {20240304, 20240310}, {20240311, 20240312}}},
      {"payroll months from the 26th", 20240126, 20240325, Period::month, 26,
       {{20240126, 20240225}, {20240226, 20240325}}},
      {"a range starting within such a month", 20240201, 20240229, Period::month, 26,
       {{20240201, 20240225}, {20240226, 20240229}}},
      {"calendar months across the year's end", 20231215, 20240110, Period::month, 1,
       {{20231215, 20231231}, {20240101, 20240110}}},
      {"a payroll month across the year's end", 20231226, 20240125, Period::month, 26, {{20231226, 20240125}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(report::blocks_of(c.from, c.to, c.period, c.start_day), c.blocks);
  }
  // ISO weeks belong to the year of their Thursday.
  EXPECT_EQ(report::iso_week_text(20241230), "2025-W01");
  // 3 January 2021 is a Sunday whose week has its Thursday on 31 December 2020, so it still
  // belongs to week 53 of the old year.
  EXPECT_EQ(report::iso_week_text(20210103), "2020-W53");
  EXPECT_EQ(report::iso_week_text(20240304), "2024-W10");
}

// The text reports and the workbook must show the same figure for the same minutes. 40 minutes are
// 0.6667 hours and show as 0.67, while 599 minutes are 9.9833 and show as 9.98.
TEST(TotalsRules, HoursAsTheSpreadsheetShowsThem) {
  // Decimal hours are rounded as a 0.00 cell shows minutes / 60; H:MM exact.
  const std::pair<int64_t, const char*> cases[] = {{0, "0.00"}, {1, "0.02"}, {5, "0.08"}, {20, "0.33"}, {40, "0.67"},
                                                    {3330, "55.50"}, {599, "9.98"}};
  for (const auto& [minutes, text] : cases) EXPECT_EQ(report::hours_text(minutes), text) << minutes;
  EXPECT_EQ(report::clock_hours_text(3330), "55:30");
  EXPECT_EQ(report::clock_hours_text(5), "0:05");
}

TEST(XlsxWriter, ASheetTakesRowsUpToTheFormatsLimit) {
  // A row past 1,048,576 (the header's included) makes a file spreadsheets refuse.
  char path[] = "/tmp/kadrun-xlsx-XXXXXX";
  // mkstemp creates the file and writes its name into `path`, which is why that is an array and
  // not a literal. The descriptor is closed at once because the book opens the file by name.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string error;
  auto book = report::open_xlsx_book(path, &error);
  ASSERT_TRUE(book) << error;
  // The heading takes the sheet's first row, which counts towards the limit.
  book->add_sheet("Events", {"n"});
  // The loop has a bound of its own above the limit, so a writer that never refused a row would
  // end with a wrong count instead of running on.
  uint32_t rows = 0;
  while (rows <= report::XlsxBook::kMaxRows && book->next_row()) ++rows;
  // One row fewer than the limit, as the heading has used one. The refused call must not be
  // counted, and it must not spoil the book, which still takes another sheet and closes below.
  EXPECT_EQ(rows, report::XlsxBook::kMaxRows - 1);
  book->add_sheet("More", {"n"});
  EXPECT_TRUE(book->next_row());  // each sheet has its own rows
  EXPECT_TRUE(book->close(&error)) << error;
  ::unlink(path);
}

// The real binary on a station directory of its own.
class TotalsCommand : public ::testing::Test {
 protected:
  // The station directory is a folder inside the temporary root, so workbooks, scripts and other
  // output can lie beside it without being taken for station logs.
  void SetUp() override {
    char tmpl[] = "/tmp/kadrun-totals-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/st";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before the program is started. An existing file of that name is replaced.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so callers that compare two files
  // should also check that one of them has content.
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The time zone is set for each run, since the hours between two punches depend on it on the
  // nights the clocks change. Without that the expected totals would hold only on a machine set to
  // Berlin.
  testing_host::ProgramRun report(std::vector<std::string> args, const std::string& tz = "Europe/Berlin",
                                  const std::string& tmpdir = "/tmp") {
    args.insert(args.begin(), {KADRUN_BINARY, "report"});
    // The directory goes after the test's own arguments, so a test writes just what follows
    // `report` on the command line.
    args.insert(args.end(), {"--dir", dir_});
    return testing_host::run_program(args, {{"TZ", tz}, {"TMPDIR", tmpdir}}, root_);
  }
  // For programs other than kadrun. The home directory is the temporary root, so whatever they
  // keep there goes away with the test.
  testing_host::ProgramRun run(const std::vector<std::string>& args) {
    return testing_host::run_program(args, {{"HOME", root_}}, root_);
  }

  // dir_ lies inside root_, and removing root_ at the end of a test takes both.
  std::string root_, dir_;
};

// One record: staff, name, bay, status, "H:M:S|D/M/YYYY".
std::string record(int staff, const std::string& name, int status, const std::string& when) {
  // Records are joined without line breaks, and the closing space is what parts one from the next.
  // The name may hold spaces itself, as ANNA MARIA does.
  return std::to_string(staff) + " " + name + " R&D " + std::to_string(status) + " " + when + " ";
}

// A clerk's fortnight around the change to summer time (Berlin, night of
// 30 to 31 March 2024) and a night shift from Sunday into Monday, a night
// of the change back in October, and a colleague whose punches went wrong
// four ways (a repeated in, an in whose out came too late, so an out
// without in, and a repeated out).
class PayrollSite : public TotalsCommand {
 protected:
  void SetUp() override {
    // The base class must come first, as it makes the directory the files below are written to.
    TotalsCommand::SetUp();
    // Both overtime thresholds and the break are in force together, so the totals below depend on
    // the order in which they apply: the break first, then the day, then the week.
    write("kadrun.conf",
          "status_in = 1\nstatus_out = 2\nstation_id = door-1\novertime_day_hours = 8\novertime_week_hours = 40\n"
          "break_after_hours = 6\nbreak_minutes = 30\n");
    std::string clerk;
    for (int day = 25; day <= 29; ++day)  // Monday to Friday: 8:30 less the break, the daily threshold exactly
      clerk += record(17, "CLERK", 1, "8:0:0|" + std::to_string(day) + "/3/2024") +
               record(17, "CLERK", 2, "16:30:0|" + std::to_string(day) + "/3/2024");
    // The clock jumps from 2:00 to 3:00 this night, so 8 hours on the wall are 7 worked, and 6:30
    // after the break.
    clerk += record(17, "CLERK", 1, "22:0:0|30/3/2024") + record(17, "CLERK", 2, "6:0:0|31/3/2024");  // 7 h real
    // Eight hours with no clock change in between, so 7:30 after the break. The shift belongs to
    // Sunday, the day it began.
    clerk += record(17, "CLERK", 1, "22:0:0|31/3/2024") + record(17, "CLERK", 2, "6:0:0|1/4/2024");   // into Monday
    // Ten hours, 9:30 after the break, which is 1:30 past the daily threshold.
    clerk += record(17, "CLERK", 1, "8:0:0|2/4/2024") + record(17, "CLERK", 2, "18:0:0|2/4/2024");
    // The hour from 2:00 to 3:00 comes twice this night. The 9 hours become 8:30 after the break,
    // 0:30 of it overtime.
    clerk += record(17, "CLERK", 1, "22:0:0|26/10/2024") + record(17, "CLERK", 2, "6:0:0|27/10/2024");  // 9 h real
    write("CLERK", clerk);
    // The first out comes 25 hours after the first in, and none of the four punches makes a pair.
    // The totals therefore show two days present, no worked time and four open exceptions.
    write("ANNA MARIA", record(3, "ANNA MARIA", 1, "8:0:0|26/3/2024") + record(3, "ANNA MARIA", 1, "8:0:30|26/3/2024") +
                            record(3, "ANNA MARIA", 2, "9:0:0|27/3/2024") + record(3, "ANNA MARIA", 2, "9:0:5|27/3/2024"));
  }
};

TEST_F(PayrollSite, TotalsByWeekMonthAndRange) {
  // With --period each row begins with the dates of its block, so those cases put "from,to,"
  // before this header. Without it the range is one block and the two columns are absent.
  const std::string header = "payroll_no,station,staff_no,name,days,worked_hours,worked,overtime_hours,open_exceptions\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string csv;
  };
  // The second payroll month adds four days of 8:00, then 6:30, 7:30 and 9:30, which is 55:30 over
  // seven days. Monday 25 March lies in the block before, yet its 8 hours still count towards the
  // week. Otherwise Friday would stand at 32 hours and part of the weekend would not be overtime.
  const Case cases[] = {
      // Friday brings the week to 40:00 exactly; Saturday's night (7 h across
      // the change, less the break) and Sunday's night into Monday (counted for
      // Sunday's week) are all overtime; Tuesday passes the daily threshold.
      // Monday 1 April holds only the end of Sunday's shift: not a day present.
      {"payroll months from the 26th",
       {"--from", "2024-02-26", "--to", "2024-04-25", "--period", "month", "--month-start-day", "26"},
       "from,to," + header +
           "2024-02-26,2024-03-25,,door-1,17,CLERK,1,8.00,8:00,0.00,0\r\n"
           "2024-03-26,2024-04-25,,door-1,3,ANNA MARIA,2,0.00,0:00,0.00,4\r\n"
           "2024-03-26,2024-04-25,,door-1,17,CLERK,7,55.50,55:30,15.50,0\r\n"},
      {"ISO weeks",
       {"--from", "2024-03-25", "--to", "2024-04-07", "--period", "week"},
       "from,to," + header +
           "2024-03-25,2024-03-31,,door-1,3,ANNA MARIA,2,0.00,0:00,0.00,4\r\n"
           "2024-03-25,2024-03-31,,door-1,17,CLERK,7,54.00,54:00,14.00,0\r\n"
           "2024-04-01,2024-04-07,,door-1,17,CLERK,1,9.50,9:30,1.50,0\r\n"},
      {"a range starting mid-week counts the week from its Monday",
       {"--from", "2024-03-30", "--to", "2024-03-31", "--staff", "17"},
       header + ",door-1,17,CLERK,2,14.00,14:00,14.00,0\r\n"},
      {"the night the clocks go back is an hour longer",
       {"--from", "2024-10-21", "--to", "2024-10-27"},
       header + ",door-1,17,CLERK,1,8.50,8:30,0.50,0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"totals", "--format", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Output is compared byte for byte, so row order, line ends and empty columns are part of what
    // is checked.
    const auto r = report(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.csv);
  }
}

// A report that cannot be right must end with status 2, a message naming the setting or option,
// and nothing on standard output, so that a script never takes half a report for a whole one.
TEST_F(PayrollSite, RefusesWhatCannotBeTotalled) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string conf;  // replaces kadrun.conf when not empty
    std::string says;
  };
  // Some cases fail on the configuration and others on the options. A month may not start on the
  // 29th because February lacks that day in most years, and a break without a threshold would
  // leave open which days it is taken from.
  const Case cases[] = {
      {"no range", {"totals", "--from", "2024-03-01"}, "", "totals need --from and --to"},
      {"nothing pairs", {"totals", "--from", "2024-03-01", "--to", "2024-03-31"}, "station_id = door-1\n",
       "totals need status_in and status_out in"},
      {"a break without its threshold", {"totals", "--from", "2024-03-01", "--to", "2024-03-31"},
       "status_in = 1\nstatus_out = 2\nbreak_minutes = 30\n", "break_minutes is set without break_after_hours"},
      {"weeks of days", {"days", "--period", "week"}, "", "--period is for totals only"},
      {"a month start without months", {"totals", "--from", "2024-03-01", "--to", "2024-03-31", "--month-start-day", "26"},
       "", "--month-start-day needs --period month"},
      {"a month start February lacks", {"totals", "--from", "2024-03-01", "--to", "2024-03-31", "--period", "month",
                                         "--month-start-day", "29"}, "", "--month-start-day"},
      {"connections without a database", {"totals", "--from", "2024-03-01", "--to", "2024-03-31", "--connections", "2"},
       "", "--connections needs --database"},
      {"no connection", {"totals", "--from", "2024-03-01", "--to", "2024-03-31", "--database", "dbname=x",
                         "--connections", "0"}, "", "--connections '0' is not a number 1 to 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The replacement stays for the cases after it: a later case with an empty `conf` runs on the
    // last file written, not on the fixture's. Those cases expect their options to be refused
    // whatever that file says, which matters when cases are added or moved.
    if (!c.conf.empty()) write("kadrun.conf", c.conf);
    const auto r = report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(PayrollSite, HtmlAndTextNameTheBlocksAndEscapeNames) {
  // The name is at once the log's file name and the name in its records, and it holds three
  // characters with a meaning in HTML.
  write("<b>&", record(5, "<b>&", 1, "8:0:0|26/3/2024") + record(5, "<b>&", 2, "9:0:0|26/3/2024"));
  const auto html = report({"totals", "--from", "2024-03-25", "--to", "2024-04-07", "--period", "week", "--format", "html"});
  ASSERT_EQ(html.status, 0) << html.err;
  EXPECT_NE(html.out.find("<td>&lt;b&gt;&amp;</td>"), std::string::npos);
  // Finding the escaped cell is not enough, since the name could still stand raw elsewhere on the
  // page, so the raw form must be absent from the whole output.
  EXPECT_EQ(html.out.find("<b>&"), std::string::npos);
  EXPECT_NE(html.out.find("<h2>2024-03-25 to 2024-03-31 (week 2024-W13)</h2>"), std::string::npos);
  // Without --format the report is plain text.
  const auto text = report({"totals", "--from", "2024-03-25", "--to", "2024-04-07", "--period", "week"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Overtime past 8:00 a day and past 40:00 a week"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("2024-04-01 to 2024-04-07 (week 2024-W14)\n"), std::string::npos) << text.out;
  // The spacing is part of the check: it keeps the columns lined up. The figures are those of the
  // CSV for the same week, 9:30 worked and 1:30 overtime.
  EXPECT_NE(text.out.find("   17  CLERK          1    9.50    9:30      1.50           0\n"), std::string::npos)
      << text.out;
}

TEST_F(PayrollSite, AWorkbookThatCannotBeMadeLeavesNothing) {
  // No room for the workbook's temporary file: refused before the output.
  const std::string out = root_ + "/totals.xlsx";
  // TMPDIR names a folder that does not exist, so making the temporary file fails while the output
  // path itself could be written.
  const auto r = report({"totals", "--from", "2024-03-25", "--to", "2024-03-31", "--format", "xlsx", "--output", out},
                        "Europe/Berlin", root_ + "/no-such-folder");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot make a temporary file for the workbook in '" + root_ + "/no-such-folder'"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
  // Counting the entries of the root catches a leftover under some other name, which looking for
  // totals.xlsx alone would miss.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1) << "only the station directory";

  // Nor is a workbook written to a terminal, where it would garble the screen.
  int terminal = -1;
  // forkpty gives the child a terminal as its standard output. The other tests capture the output,
  // so they cannot reach this refusal.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  // The child must never return into the test program, or two copies of it would go on running. If
  // the binary cannot be started the child ends with 127, which the status check below tells apart
  // from the expected 2.
  if (pid == 0) {
    ::execl(KADRUN_BINARY, KADRUN_BINARY, "report", "days", "--format", "xlsx", "--dir", dir_.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  char buf[4096];
  // Each wait lasts at most 10 seconds, so a silent child cannot hold this loop for ever. Once the
  // child is gone, reading its terminal gives an error on Linux instead of an end of file, and
  // either one ends the loop.
  for (pollfd p{terminal, POLLIN, 0}; ::poll(&p, 1, 10000) > 0;) {
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The child is waited for after its output has been read. The other way round, a child with more
  // to say than the terminal buffers would block, and so would the test.
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ::close(terminal);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 2) << seen;
  EXPECT_NE(seen.find("give --output FILE or redirect standard output"), std::string::npos) << seen;
  // "PK" are the first bytes of a zip archive, so their absence shows that no part of a workbook
  // reached the screen.
  EXPECT_EQ(seen.find("PK"), std::string::npos);
}

// Unlike totals, a report of days still has something to show without pairing, so it succeeds. The
// reason goes to standard error because standard output carries the workbook, where a line of text
// would damage the archive.
TEST_F(PayrollSite, AWorkbookWithoutWorkedTimeSaysWhyOnStandardError) {
  write("kadrun.conf", "station_id = door-1\n");  // nothing pairs
  const auto r = report({"days", "--format", "xlsx"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 2), "PK");
  EXPECT_NE(r.err.find("Worked time is not computed: status_in and status_out are not set"), std::string::npos)
      << r.err;
}

class Workbooks : public PayrollSite {
 protected:
  void SetUp() override {
    PayrollSite::SetUp();
    // A name a spreadsheet would take for a formula, and one that CSV must
    // quote and XML escape.
    write("=1+2", record(9, "=1+2", 1, "7:0:0|27/3/2024") + record(9, "=1+2", 2, "15:0:0|27/3/2024"));
    const std::string odd = "DOE, <J> & \"X\"";
    // A shift of 10 minutes is 0.1667 hours, so the sheet and the CSV must agree on a rounded
    // value as well as on the odd name.
    write(odd, record(8, odd, 1, "7:0:0|28/3/2024") + record(8, odd, 2, "7:10:0|28/3/2024"));
  }
  // Writes `kadrun report ARGS --format xlsx` to NAME.xlsx and the same as
  // CSV to NAME.csv, the workbook through --output or standard output.
  void both(const std::string& name, std::vector<std::string> args, bool xlsx_to_stdout = false) {
    // Both formats come from the same arguments, which makes the CSV the expected content of the
    // workbook. A failed ASSERT in here leaves just this helper, and the calling test goes on.
    for (const std::string format : {"xlsx", "csv"}) {
      std::vector<std::string> a = args;
      const std::string file = root_ + "/" + name + "." + format;
      a.insert(a.end(), {"--format", format});
      const bool to_stdout = xlsx_to_stdout && format == "xlsx";
      if (!to_stdout) a.insert(a.end(), {"--output", file});
      const auto r = report(a);
      ASSERT_EQ(r.status, 0) << r.err;
      if (to_stdout) {
        ASSERT_EQ(r.out.substr(0, 2), "PK");  // a zip archive, as an XLSX file is
        std::ofstream(file, std::ios::binary) << r.out;
      } else {
        // With --output the report goes to the file and standard output stays empty.
        ASSERT_EQ(r.out, "");
      }
    }
  }
};

// LibreOffice (headless, a profile of its own under `root`) turns every
// sheet of `files` into ROOT/lo-out/FILE-SHEET.csv, cells as they are shown.
testing_host::ProgramRun sheets_to_csv(const std::string& root, const std::vector<std::string>& files) {
  // A LibreOffice already running on the same profile would take the request over, so the profile
  // lies under `root`, apart from that of the user. The name of each result holds the workbook and
  // the sheet: totals.xlsx gives totals-Summary.csv and totals-Days.csv.
  std::vector<std::string> argv = {"soffice", "-env:UserInstallation=file://" + root + "/lo", "--headless",
                                   "--convert-to",
                                   "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
                                   "--outdir", root + "/lo-out"};
  for (const std::string& f : files) argv.push_back(root + "/" + f);
  return testing_host::run_program(argv, {{"HOME", root}}, root);
}

TEST_F(Workbooks, LibreOfficeReadsTheValuesOfTheCsv) {
  const std::vector<std::string> range = {"--from", "2024-03-25", "--to", "2024-04-07"};
  std::vector<std::string> totals = {"totals", "--period", "week"}, days = {"days"}, events = {"events"};
  // The three lists are reached through pointers so that the range is added to the lists
  // themselves, not to copies.
  for (auto* args : {&totals, &days, &events}) args->insert(args->end(), range.begin(), range.end());
  both("totals", totals);
  both("days", days);
  // This workbook goes through standard output, so that way of writing is read back by LibreOffice
  // too.
  both("events", events, true);
  const auto lo = sheets_to_csv(root_, {"totals.xlsx", "days.xlsx", "events.xlsx"});
  ASSERT_EQ(lo.status, 0) << lo.err;
  for (const auto& [sheet, csv] : {std::pair{"totals-Summary", "totals"}, {"days-Days", "days"},
                                   {"events-Events", "events"}}) {
    SCOPED_TRACE(sheet);
    // Both sides are parsed before they are compared, since two CSV writers may quote or end lines
    // differently and still hold the same values.
    const auto expected = testing_csv::parse_csv(read(root_ + "/" + csv + ".csv"));
    // Two empty or nearly empty files would also be equal, so the expected side must have rows
    // below its header.
    ASSERT_GT(expected.size(), 3u);
    EXPECT_EQ(testing_csv::parse_csv(read(root_ + "/lo-out/" + sheet + ".csv")), expected);
  }
  // The totals' days: one row per employee and day, the overtime where the
  // summary found it.
  const auto days_sheet = testing_csv::parse_csv(read(root_ + "/lo-out/totals-Days.csv"));
  ASSERT_FALSE(days_sheet.empty());
  EXPECT_EQ(days_sheet[0], (std::vector<std::string>{"date", "payroll_no", "station", "staff_no", "name", "present",
                                                     "worked_hours", "worked", "break_minutes", "overtime_hours",
                                                     "open_exceptions", "remarks"}));
  // The night of the clock change: 7 hours less 30 minutes are 6:30. Friday had brought the week
  // to 40:00, so all of it is overtime. The break stands in a column of its own, and worked time
  // is already without it.
  const std::vector<std::string> saturday = {"2024-03-30", "", "door-1", "17", "CLERK", "1", "6.50", "6:30", "30",
                                             "6.50", "0", ""};
  EXPECT_NE(std::find(days_sheet.begin(), days_sheet.end(), saturday), days_sheet.end());
}

TEST_F(Workbooks, CellsAreTypedAndNamesStayText) {
  // The script finds cells by position. With --period week the columns are from, to, payroll_no,
  // station, staff_no, name, days, worked_hours and worked, so index 5 is the name and 7 and 8 are
  // the hours. The first CLERK row is the week of 25 March with 54 hours. A change of the columns
  // must be followed in the script.
  both("totals", {"totals", "--from", "2024-03-25", "--to", "2024-04-07", "--period", "week"});
  both("events", {"events", "--from", "2024-03-27", "--to", "2024-03-27"});
  // openpyxl as Debian ships it (not whichever python3 comes first on PATH).
  const std::string script = R"(
import datetime, sys, openpyxl
totals = openpyxl.load_workbook(sys.argv[1])
assert totals.sheetnames == ["Summary", "Days"], totals.sheetnames
summary = totals["Summary"]
clerk = [r for r in summary.iter_rows(min_row=2) if r[5].value == "CLERK"][0]
assert isinstance(clerk[0].value, datetime.datetime), clerk[0].value
assert clerk[0].number_format == "yyyy-mm-dd", clerk[0].number_format
assert clerk[7].data_type == "n" and abs(clerk[7].value - 54.0) < 1e-9 and clerk[7].number_format == "0.00", clerk[7].value
# a number shown as [h]:mm, which openpyxl reads as a duration
assert clerk[8].value == datetime.timedelta(hours=54) and clerk[8].number_format == "[h]:mm", clerk[8].value
formula = [r for r in summary.iter_rows(min_row=2) if r[4].value == 9][0]
assert formula[5].data_type == "s" and formula[5].value == "=1+2", (formula[5].data_type, formula[5].value)
events = openpyxl.load_workbook(sys.argv[2])["Events"]
names = [r[3] for r in events.iter_rows(min_row=2)]
assert all(c.data_type == "s" for c in names), [c.data_type for c in names]
assert "=1+2" in [c.value for c in names]
first = next(events.iter_rows(min_row=2))
assert isinstance(first[1].value, datetime.time) and first[1].number_format == "hh:mm:ss", first[1].value
print("typed")
)";
  { std::ofstream(root_ + "/check.py") << script; }
  // A failed assert in Python ends with a status other than 0 and its message on standard error,
  // which is shown here. The printed word proves that the script ran to its last line.
  const auto r = run({"/usr/bin/python3", root_ + "/check.py", root_ + "/totals.xlsx", root_ + "/events.xlsx"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "typed\n");
}

}  // namespace

namespace {

// Events of several stations, as the central database hands them over.
class StationsSource : public report::EventSource {
 public:
  // Events are handed out in the order given, with no sorting here. Each event's `stream` must be
  // an index into `streams`, as the lookup does not check it.
  StationsSource(std::vector<report::Stream> streams, std::vector<report::Event> events)
      : streams_(std::move(streams)), events_(std::move(events)) {}
  // There is no way back to the start, so a source serves one reading. A second report needs a new
  // source, or it would find no events.
  bool next(report::Event* e) override {
    if (next_ == events_.size()) return false;
    *e = events_[next_++];
    return true;
  }
  const report::Stream& stream(uint32_t id) const override { return streams_[id]; }
  uint32_t stream_count() const override { return static_cast<uint32_t>(streams_.size()); }
  bool has_stations() const override { return true; }
  std::string origin() const override { return "central database"; }
  bool incomplete() const override { return false; }

 private:
  std::vector<report::Stream> streams_;
  std::vector<report::Event> events_;
  std::size_t next_ = 0;
};

// Stations with settings of their own and payroll numbers, as the central
// database's source gives them.
class SettledSource : public StationsSource {
 public:
  SettledSource(std::vector<report::Stream> streams, std::vector<report::Event> events,
                std::map<std::string, report::StationSettings> settings,
                std::map<std::pair<std::string, int>, std::string> payroll)
      : StationsSource(std::move(streams), std::move(events)), settings_(std::move(settings)),
        payroll_(std::move(payroll)) {}
  // The pointer leads into the source's own map, so it holds as long as the source does. Null
  // means the station has no settings at all, which is how a station comes to be left out of the
  // totals.
  const report::StationSettings* station_settings(const std::string& station) const override {
    const auto it = settings_.find(station);
    return it == settings_.end() ? nullptr : &it->second;
  }
  std::string payroll_no(const std::string& station, int staff) const override {
    const auto it = payroll_.find({station, staff});
    return it == payroll_.end() ? "" : it->second;
  }

 private:
  std::map<std::string, report::StationSettings> settings_;
  // The key needs the station as well as the staff number, since the same number at two stations
  // may be two people.
  std::map<std::pair<std::string, int>, std::string> payroll_;
};

// The same staff number at two stations, in and out on two days.
StationsSource two_stations() {
  std::vector<report::Event> events;
  // Times fall on the hour in March 2024. The offset is taken before the event is added, so
  // offsets run 0, 31, 62 and no two events share one.
  auto at = [&](uint32_t stream, int day, int hour, int status) {
    report::Event e;
    e.stream = stream;
    e.staff = 17;
    e.status = status;
    e.when = {2024, 3, day, hour, 0, 0};
    e.offset = events.size() * 31;
    events.push_back(e);
  };
  // The shifts overlap, 7 to 17 at one door and 8 to 18 at the other. Paired by staff number alone
  // they would read as in, in, out, out, so two full shifts come out only if the stations are kept
  // apart.
  at(0, 4, 7, 1);
  at(1, 4, 8, 1);
  at(0, 4, 17, 2);
  at(1, 4, 18, 2);
  // An in with no out: it adds a day present and an open exception for door-1, but no worked time.
  at(0, 5, 7, 1);
  return StationsSource({{"door-1", "CLERK", "CLERK"}, {"door-2", "CLERK", "CLERK"}}, std::move(events));
}

}  // namespace

TEST_F(TotalsCommand, WorkbooksOfSeveralStationsHoldTheirCsvValues) {
  report::PairingRules rules;
  rules.in.set(1);
  rules.out.set(2);
  // Overtime starts past 8 hours, with no weekly threshold and no break, over the range as one
  // block. The host name is given so that the test can show it does not replace the stations'
  // names.
  const report::TotalsOptions totals{{8 * 60, 0, 0, 0}, report::Period::whole, 1, "this-host"};
  report::Selection range;
  range.from = 20240301;
  range.to = 20240331;
  const auto nothing = [] {};
  // The sink is flushed before the descriptor is closed, or rows still held in it would be lost. A
  // write error is asked for afterwards, as an incomplete file could otherwise show up as a
  // puzzling difference in content.
  auto to_file = [&](const std::string& name, const std::function<void(report::Sink&)>& write) {
    const int fd = ::open((root_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    report::Sink sink(fd);
    write(sink);
    sink.flush();
    EXPECT_FALSE(sink.failed()) << sink.error();
    ::close(fd);
  };
  to_file("days.csv", [&](report::Sink& out) {
    // Each report starts from a new source, because the one before has been read to its end.
    auto source = two_stations();
    report::write_report(report::Kind::days, report::Format::csv, source, range, rules, {}, out, nothing);
  });
  to_file("totals.csv", [&](report::Sink& out) {
    auto source = two_stations();
    report::DaysBuilder days(rules, false);
    // The steps have a fixed order: the days are filled from the source, the totals are made from
    // the finished days, and the table is then written from the totals.
    report::read_days(source, days, nothing);
    report::totals_table(report::Format::csv, report::make_totals(days, source, range, totals), totals, {}, out);
  });
  // The workbook writer gets the same source, range and rules as the CSV did, so a difference
  // found below comes from the writing and not from the data.
  for (const auto kind : {report::Kind::days, report::Kind::totals}) {
    to_file(kind == report::Kind::days ? "days.xlsx" : "totals.xlsx", [&](report::Sink& out) {
      auto source = two_stations();
      report::XlsxReport workbook;
      std::string error;
      ASSERT_TRUE(workbook.open(report::open_xlsx_book, &error)) << error;
      EXPECT_TRUE(workbook.write(kind, source, range, rules, totals, out, nothing, &error)) << error;
    });
  }
  // Each station's own row, named after the station, not this host.
  EXPECT_EQ(read(root_ + "/totals.csv"),
            "payroll_no,station,staff_no,name,days,worked_hours,worked,overtime_hours,open_exceptions\r\n"
            ",door-1,17,CLERK,2,10.00,10:00,2.00,1\r\n"
            ",door-2,17,CLERK,1,10.00,10:00,2.00,0\r\n");
  const auto lo = sheets_to_csv(root_, {"days.xlsx", "totals.xlsx"});
  ASSERT_EQ(lo.status, 0) << lo.err;
  // The name after the dash is the sheet's, so these two lines also check that the sheets are
  // called Days and Summary.
  EXPECT_EQ(testing_csv::parse_csv(read(root_ + "/lo-out/days-Days.csv")), testing_csv::parse_csv(read(root_ + "/days.csv")));
  EXPECT_EQ(testing_csv::parse_csv(read(root_ + "/lo-out/totals-Summary.csv")), testing_csv::parse_csv(read(root_ + "/totals.csv")));
}

// Stations read apart, on threads of their own, give the totals that one
// source of all of them gives: each station by its own settings, one
// payroll number summed over stations, a station without pairing left out.
TEST(StationTotals, StationsReadApartGiveTheTotalsOfOneSource) {
  // Stations a and c pay overtime past 8 hours and take no break. Station b takes 30 minutes from
  // a day over 6 hours and pays no overtime. Settings applied to the wrong station therefore
  // change the figures.
  report::StationSettings overtime, breaks;
  for (auto* s : {&overtime, &breaks}) {
    s->pairing.in.set(1);
    s->pairing.out.set(2);
  }
  overtime.totals.overtime_day_minutes = 8 * 60;
  breaks.totals.break_after_minutes = 6 * 60;
  breaks.totals.break_minutes = 30;
  const std::map<std::string, report::StationSettings> settings = {{"a", overtime}, {"b", breaks}, {"c", overtime}};
  // Number 17 at a and number 4 at b are one person with one payroll number. Number 9 at a and at
  // c has none, so those two must stay separate rows.
  const std::map<std::pair<std::string, int>, std::string> payroll = {{{"a", 17}, "P-1"}, {{"b", 4}, "P-1"}};
  // station, staff, day, hour in, hour out; station d has no settings.
  const std::vector<std::tuple<std::string, int, int, int, int>> shifts = {
      {"a", 17, 4, 8, 17}, {"b", 4, 5, 8, 15}, {"c", 9, 5, 7, 15}, {"a", 9, 6, 6, 16}, {"d", 3, 5, 8, 9}};
  // The events of `stations`, in time order.
  auto source_of = [&](const std::set<std::string>& stations) {
    std::vector<report::Stream> streams;
    std::vector<report::Event> events;
    for (const auto& [station, staff, day, in, out] : shifts) {
      if (stations.count(station) == 0) continue;
      // Each shift gets a stream of its own, so station a has two when it is included. The index
      // used below is that of the stream just added, which depends on which stations were asked
      // for.
      streams.push_back({station, "LOG " + std::to_string(staff), "NAME " + std::to_string(staff)});
      for (const auto& [hour, status] : {std::pair{in, 1}, std::pair{out, 2}}) {
        report::Event e;
        e.stream = static_cast<uint32_t>(streams.size() - 1);
        e.staff = staff;
        e.status = status;
        e.when = {2024, 3, day, hour, 0, 0};
        events.push_back(e);
      }
    }
    // Comparing day and hour is enough, as the shifts lie in one month and on full hours. Events
    // at the same hour, such as the two ins at 8 on the 5th, keep the order of the list.
    std::stable_sort(events.begin(), events.end(), [](const report::Event& x, const report::Event& y) {
      return std::tie(x.when.day, x.when.hour) < std::tie(y.when.day, y.when.hour);
    });
    return SettledSource(std::move(streams), std::move(events), settings, payroll);
  };
  report::Selection range;
  range.from = 20240304;
  range.to = 20240310;
  report::TotalsOptions options;
  options.by_station = true;
  auto csv_of = [&](std::vector<SettledSource>& sources) {
    // The list holds pointers into `sources`, so that vector must not grow or shrink until the
    // totals are made.
    std::vector<report::EventSource*> all;
    for (auto& s : sources) all.push_back(&s);
    char name[] = "/tmp/kadrun-station-totals-XXXXXX";
    // The name is removed as soon as the file is open. The file lives on through the descriptor,
    // and nothing is left behind even if a check fails.
    const int fd = ::mkstemp(name);
    ::unlink(name);
    {
      report::Sink sink(fd);
      report::totals_table(report::Format::csv, report::make_station_totals(all, range, options, nullptr), options, {},
                           sink);
      // The size is measured next, so rows still held in the sink would be missing from the text.
      sink.flush();
    }
    // Seeking to the end gives the size, and pread then reads from position 0 whatever the current
    // position is.
    std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return text;
  };
  std::vector<SettledSource> one, apart;
  one.push_back(source_of({"a", "b", "c", "d"}));
  // Stations a and b, which share P-1, are in different sources, so that row can be right only if
  // parts are added up across sources. Station d shares a source with a, to show that leaving it
  // out does not harm its neighbour.
  apart.push_back(source_of({"a", "d"}));
  apart.push_back(source_of({"b"}));
  apart.push_back(source_of({"c"}));
  // For P-1, 9 hours at a with 1:00 overtime and 7 hours at b less the break make 9:00 + 6:30 =
  // 15:30, with both stations and both names in the row. Station d gets a row that gives the
  // reason, so its hours do not vanish unnoticed.
  const std::string expected =
      "payroll_no,station,staff_no,name,days,worked_hours,worked,overtime_hours,open_exceptions\r\n"
      "P-1,a b,17 4,NAME 17 / NAME 4,2,15.50,15:30,1.00,0\r\n"
      ",a,9,NAME 9,1,10.00,10:00,2.00,0\r\n"
      ",c,9,NAME 9,1,8.00,8:00,0.00,0\r\n"
      "left out,d,,the station has not said which statuses are in and out (status_in and status_out),,,,,\r\n";
  // Both ways are held to the same fixed text and not just to each other, so an error they had in
  // common would show too.
  EXPECT_EQ(csv_of(one), expected);
  EXPECT_EQ(csv_of(apart), expected);
}

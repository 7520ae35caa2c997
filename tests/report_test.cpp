// `kadrun report` run as users run it, on real station directories: what
// it reads, how it pairs, what each format holds, and how it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "files/files.h"
#include "report/cells.h"
#include "report/file_source.h"
#include "report/merge.h"
#include "report/output.h"
#include "support/program_run.h"
#include "support/station_fixture.h"

namespace {


using Outcome = testing_host::ProgramRun;

// A scratch folder holding a station directory "st" and room for outputs.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kadrun-report-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/st";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  void write(const std::string& name, const std::string& bytes, bool append = false) {
    std::ofstream(dir_ + "/" + name, append ? std::ios::binary | std::ios::app : std::ios::binary) << bytes;
  }

  // Runs "kadrun report ARGS --dir st" with TZ=UTC unless `tz` names one.
  Outcome report(std::vector<std::string> args, const std::string& tz = "UTC", bool with_dir = true) {
    args.insert(args.begin(), {KADRUN_BINARY, "report"});
    if (with_dir) args.insert(args.end(), {"--dir", dir_});
    return testing_host::run_program(args, {{"TZ", tz}}, root_);
  }

  // Takes the report `args` again and again while a station appends
  // `records` (log, record) one after another, each in two writes as a slow
  // disk might, and once more when it is done; `check` looks at each.  How
  // many reports were taken.
  int report_while_appending(const std::vector<std::pair<std::string, std::string>>& records,
                             const std::vector<std::string>& args, const std::function<void(const Outcome&)>& check) {
    std::map<std::string, int> logs;
    std::vector<int> fds;
    // As at a real station, every log is a registered employee's: a log
    // still empty when a report starts is then a log all the same.
    std::string reg;
    for (const auto& [log, record] : records) {
      if (!logs.count(log)) {
        logs[log] = ::open((dir_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::string entry(26, '\0');
        entry.replace(0, record.find(' '), record.substr(0, record.find(' ')));
        entry.replace(6, log.size(), log);
        reg += entry;
      }
      fds.push_back(logs[log]);
    }
    write("kadrun.dat", reg);
    // The station allocates nothing: a thread that allocates while the test
    // forks a report could leave the child a held allocator lock.
    std::atomic<bool> done{false}, written{true};
    std::thread station([&] {
      for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& record = records[i].second;
        if (::write(fds[i], record.data(), 9) != 9) written = false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (::write(fds[i], record.data() + 9, record.size() - 9) != static_cast<ssize_t>(record.size() - 9))
          written = false;
      }
      done = true;
    });
    int runs = 0;
    for (bool last = false; !last && !HasFatalFailure(); ++runs) {
      last = done;  // one more run once the station is done
      check(report(args));
    }
    station.join();
    for (const auto& [log, fd] : logs) ::close(fd);
    EXPECT_TRUE(written);
    return runs;
  }

  std::string root_, dir_;
};

// A small site: a register, the station's own files (which are not logs),
// four logs, one of them of an employee no longer in the register.
class SiteTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    std::string reg(26 * 2, '\0');
    reg.replace(0, 2, "17");
    reg.replace(6, 5, "CLERK");
    reg.replace(26, 1, "3");
    reg.replace(32, 10, "ANNA MARIA");
    write("kadrun.dat", reg);
    write("temp.dat", "not a log");
    write("kadrun.pty", "/dev/pts/9\n");
    write("kadrun.conf", "status_in = 1,3\nstatus_out = 2, 4\n");
    write("CLERK",
          "17 CLERK R&D 1 8:0:0|4/3/2024 "     // 0  in
          "17 CLERK R&D 1 8:0:30|4/3/2024 "    // 30 the same again: a repeat
          "17 CLERK R&D 2 16:30:0|4/3/2024 "   // 61 out
          "17 CLERK 7 3 22:0:0|5/3/2024 "      // 93 in on bay 7, over midnight
          "\r\nJUNK "                          // 122 not a record
          "17 CLERK OFF 4 6:15:0|6/3/2024 "    // 129 out
          "17 CLERK   2 12:0:0|6/3/2024 "      // 160 out without in, bay blank
          "17 CLERK R&D 1 7:");                // 189 still being written
    write("ANNA MARIA",
          "3 ANNA MARIA   1 9:0:0|4/3/2024 "     // in, never out
          "3 ANNA MARIA R&D 9 12:0:0|4/3/2024 "  // neither in nor out
          "3 ANNA MARIA   1 9:0:0|5/3/2024 "
          "3 ANNA MARIA   2 17:0:0|5/3/2024 ");
    write("GONE", "99 GONE R&D 1 10:0:0|4/3/2024 99 GONE R&D 2 11:0:0|4/3/2024 ");
    write("M\x81ller, \"Jo\"", "4 M\x81ller, \"Jo\" OFF 1 7:0:0|4/3/2024 4 M\x81ller, \"Jo\" OFF 2 15:45:0|4/3/2024 ");
  }
  const std::string garbage_notice_ = "kadrun report: log 'CLERK': bytes 122 to 128 are not attendance records; skipped\n";
};

TEST_F(SiteTest, DaysAsCsv) {
  const Outcome r = report({"--format", "csv"});
  EXPECT_EQ(r.status, 1);  // the junk in CLERK
  EXPECT_EQ(r.err, garbage_notice_);
  EXPECT_EQ(r.out,
            "date,staff_no,name,first,last,events,worked,remarks\r\n"
            "2024-03-04,3,ANNA MARIA,09:00:00,12:00:00,2,,in 09:00:00 without out\r\n"
            "2024-03-04,4,\"Müller, \"\"Jo\"\"\",07:00:00,15:45:00,2,8:45,\r\n"
            "2024-03-04,17,CLERK,08:00:00,16:30:00,3,8:30,status 1 repeated at 08:00:30\r\n"
            "2024-03-04,99,GONE,10:00:00,11:00:00,2,1:00,\r\n"
            "2024-03-05,3,ANNA MARIA,09:00:00,17:00:00,2,8:00,\r\n"
            "2024-03-05,17,CLERK,22:00:00,22:00:00,1,8:15,\r\n"
            "2024-03-06,17,CLERK,06:15:00,12:00:00,2,,"
            "out 06:15:00 ends the shift begun 2024-03-05; out 12:00:00 without in\r\n");
}

TEST_F(SiteTest, EventsAsCsvInTimeOrderWithTheirLogAndOffset) {
  const Outcome r = report({"events", "--format", "csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, garbage_notice_);
  EXPECT_EQ(r.out,
            "date,time,staff_no,name,bay,status,log,offset,utc_offset\r\n"
            "2024-03-04,07:00:00,4,\"Müller, \"\"Jo\"\"\",OFF,1,\"Müller, \"\"Jo\"\"\",0,+00:00\r\n"
            "2024-03-04,08:00:00,17,CLERK,R&D,1,CLERK,0,+00:00\r\n"
            "2024-03-04,08:00:30,17,CLERK,R&D,1,CLERK,30,+00:00\r\n"
            "2024-03-04,09:00:00,3,ANNA MARIA,,1,ANNA MARIA,0,+00:00\r\n"
            "2024-03-04,10:00:00,99,GONE,R&D,1,GONE,0,+00:00\r\n"
            "2024-03-04,11:00:00,99,GONE,R&D,2,GONE,30,+00:00\r\n"
            "2024-03-04,12:00:00,3,ANNA MARIA,R&D,9,ANNA MARIA,32,+00:00\r\n"
            "2024-03-04,15:45:00,4,\"Müller, \"\"Jo\"\"\",OFF,2,\"Müller, \"\"Jo\"\"\",36,+00:00\r\n"
            "2024-03-04,16:30:00,17,CLERK,R&D,2,CLERK,61,+00:00\r\n"
            "2024-03-05,09:00:00,3,ANNA MARIA,,1,ANNA MARIA,67,+00:00\r\n"
            "2024-03-05,17:00:00,3,ANNA MARIA,,2,ANNA MARIA,99,+00:00\r\n"
            "2024-03-05,22:00:00,17,CLERK,7,3,CLERK,93,+00:00\r\n"
            "2024-03-06,06:15:00,17,CLERK,OFF,4,CLERK,129,+00:00\r\n"
            "2024-03-06,12:00:00,17,CLERK,,2,CLERK,160,+00:00\r\n");
}

TEST_F(SiteTest, TextIsAnAlignedTable) {
  const Outcome r = report({"--staff", "4", "--staff", "17", "--to", "2024-03-04"});
  EXPECT_EQ(r.status, 1);
  const auto table = r.out.substr(r.out.find("\n\n") + 2);
  EXPECT_EQ(table,
            "date        staff  name          first     last      events  worked  remarks\n"
            "2024-03-04      4  Müller, \"Jo\"  07:00:00  15:45:00       2    8:45\n"
            "2024-03-04     17  CLERK         08:00:00  16:30:00       3    8:30  status 1 repeated at 08:00:30\n");
  EXPECT_EQ(r.out.rfind("Attendance by day: station directory " + dir_ + ", up to 2024-03-04; made ", 0), 0u)
      << r.out;

  write("B", "1 B 123 3 13:2:3|6/3/2024 ");
  const Outcome events = report({"events", "--staff", "17", "--staff", "1", "--from", "2024-03-06"});
  EXPECT_EQ(events.out.substr(events.out.find("\n\n") + 2),
            "date        time      staff  name          bay  status  log           offset\n"
            "2024-03-06  06:15:00     17  CLERK         OFF       4  CLERK         129\n"
            "2024-03-06  12:00:00     17  CLERK                   2  CLERK         160\n"
            "2024-03-06  13:02:03      1  B             123       3  B             0\n");
}

TEST_F(SiteTest, FiltersPickDaysAndStaffButPairsReachAcrossTheEdges) {
  struct Case {
    std::vector<std::string> args;
    std::string rows;  // date,staff of every row, then worked
  };
  const std::vector<Case> cases = {
      {{"--from", "2024-03-05"}, "2024-03-05,3,8:00 2024-03-05,17,8:15 2024-03-06,17, "},
      {{"--from", "2024-03-05", "--to", "2024-03-05"}, "2024-03-05,3,8:00 2024-03-05,17,8:15 "},
      {{"--to", "2024-03-05", "--staff", "17"}, "2024-03-04,17,8:30 2024-03-05,17,8:15 "},
      // The shift of the 5th still counts when only its out day is asked for.
      {{"--from", "2024-03-06"}, "2024-03-06,17, "},
      {{"--staff", "3", "--staff", "99"},
       "2024-03-04,3, 2024-03-04,99,1:00 2024-03-05,3,8:00 "},
      {{"--staff", "5"}, ""},
      {{"--from", "2025-01-01"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format", "csv"});
    const Outcome r = report(args);
    std::string rows;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::string field;
      std::istringstream fs(line);
      while (std::getline(fs, field, ',')) f.push_back(field);
      rows += f[0] + "," + f[1] + "," + f[f.size() - 2] + " ";
    }
    EXPECT_EQ(rows, c.rows) << c.args[0] << " " << c.args[1];
  }
}

// Logs longer than the reader keeps of each at a time, with bytes that are
// not records inside and at the end: every event comes once and in time
// order, and each notice comes where reading meets it (events: in time
// order; days: log by log).
TEST_F(ReportTest, LongLogsKeepEveryEventAndTheNoticesInPlace) {
  constexpr int kRecords = 10000;  // a minute apart, A at :00 and B at :30 of each minute
  std::string logs[2], rows;
  std::vector<uint64_t> offsets[2];
  std::string notice_a, notice_b, notice_b_end;
  for (int i = 0; i < kRecords; ++i) {
    for (int k = 0; k < 2; ++k) {
      const std::string name = k == 0 ? "A" : "B";
      std::string& log = logs[k];
      if ((k == 0 && i == 6000) || (k == 1 && i == 5000)) {
        const std::string junk = k == 0 ? "??? " : "!! ";
        (k == 0 ? notice_a : notice_b) = "kadrun report: log '" + name + "': bytes " + std::to_string(log.size()) +
                                         " to " + std::to_string(log.size() + junk.size() - 1) +
                                         " are not attendance records; skipped\n";
        log += junk;
      }
      const int day = 1 + i / 1440, hour = i / 60 % 24, minute = i % 60, second = 30 * k;
      offsets[k].push_back(log.size());
      const int status = 5 + i % 2;  // never the same twice in a row: no repeats
      log += std::to_string(k + 1) + " " + name + " R&D " + std::to_string(status) + " " + std::to_string(hour) + ":" + std::to_string(minute) +
             ":" + std::to_string(second) + "|" + std::to_string(day) + "/1/2024 ";
      char row[96];
      std::snprintf(row, sizeof row, "2024-01-%02d,%02d:%02d:%02d,%d,%s,R&D,%d,%s,%llu,+00:00\r\n", day, hour, minute,
                    second, k + 1, name.c_str(), status, name.c_str(), static_cast<unsigned long long>(offsets[k].back()));
      rows += row;
    }
  }
  notice_b_end = "kadrun report: log 'B': bytes " + std::to_string(logs[1].size()) + " to " +
                 std::to_string(logs[1].size() + 1) + " are not attendance records; skipped\n";
  logs[1] += "zz";
  write("A", logs[0]);
  write("B", logs[1]);

  const Outcome events = report({"events", "--format", "csv"});
  EXPECT_EQ(events.status, 1);
  EXPECT_EQ(events.err, notice_b + notice_a + notice_b_end);
  EXPECT_TRUE(events.out == "date,time,staff_no,name,bay,status,log,offset,utc_offset\r\n" + rows)
      << events.out.substr(0, 400);

  const Outcome days = report({"days"});
  EXPECT_EQ(days.status, 1);
  EXPECT_EQ(days.err, notice_a + notice_b + notice_b_end);
  EXPECT_NE(days.out.find("\n2024-01-07      2  B     00:00:30  22:39:30    1360        \n"), std::string::npos)
      << days.out.substr(0, 400);
}

// A site large enough that its tables are made in many pieces at once:
// 40 employees over 1500 days, each missing some days, staff numbers not
// in the logs' name order.  Every row comes once, by date then staff, in
// the whole table and in a period that starts and ends mid-way.
TEST_F(ReportTest, LargeTablesKeepTheirOrderWhateverPiecesTheyAreMadeIn) {
  constexpr int kEmployees = 40, kDays = 1500;
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  struct Day {
    std::string date, text;  // YYYY-MM-DD and D/M/YYYY
  };
  std::vector<Day> days;
  for (int d = 0; d < kDays; ++d) {
    const std::time_t t = 1577836800 + std::time_t{d} * 86400;  // from 2020-01-01
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char iso[16], text[40];
    std::strftime(iso, sizeof iso, "%Y-%m-%d", &tm);
    std::snprintf(text, sizeof text, "%d/%d/%d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    days.push_back({iso, text});
  }
  auto staff_of = [](int e) { return kEmployees - e; };  // log E00 holds staff 40
  auto present = [](int e, int d) { return (d + e) % 7 != 0; };
  for (int e = 0; e < kEmployees; ++e) {
    char name[8];
    std::snprintf(name, sizeof name, "E%02d", e);
    const std::string head = std::to_string(staff_of(e)) + " " + name + " R&D ";
    std::string log;
    for (int d = 0; d < kDays; ++d)
      if (present(e, d)) log += head + "1 8:0:0|" + days[d].text + " " + head + "2 16:0:0|" + days[d].text + " ";
    write(name, log);
  }
  auto expected = [&](int first, int last) {
    std::string rows = "date,staff_no,name,first,last,events,worked,remarks\r\n";
    for (int d = first; d <= last; ++d)
      for (int staff = 1; staff <= kEmployees; ++staff) {
        const int e = kEmployees - staff;
        char name[8];
        std::snprintf(name, sizeof name, "E%02d", e);
        if (present(e, d))
          rows += days[d].date + "," + std::to_string(staff) + "," + name + ",08:00:00,16:00:00,2,8:00,\r\n";
      }
    return rows;
  };
  const Outcome all = report({"--format", "csv"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out == expected(0, kDays - 1)) << all.out.substr(0, 300);
  const Outcome part = report({"--format", "csv", "--from", days[333].date, "--to", days[1111].date});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_TRUE(part.out == expected(333, 1111)) << part.out.substr(0, 300);
}

// Logs that make merging on several cores hard, reported on one core (one
// merge, event by event) and on all of them (the merge cut into stretches,
// days in pieces): both give the same bytes, messages and status.  The
// logs hold several read-ahead batches each; one goes back in time twice,
// one repeats time stamps, one starts late and pauses for a month, one
// stamps the very seconds another does, one is empty, one holds no record,
// and bytes that are not records sit in the middle and at the end.  Many
// more logs make the merge's cuts fall every few days.
TEST_F(ReportTest, EveryCoreGivesWhatOneCoreGives) {
  cpu_set_t cores;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cores, &cores), 0);
  if (CPU_COUNT(&cores) < 2) GTEST_SKIP() << "one core: nothing to compare it with";
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  auto stamp = [](int64_t seconds) {  // seconds from 2024-01-01 00:00 as a record writes them
    const std::time_t t = 1704067200 + seconds;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return std::to_string(tm.tm_hour) + ":" + std::to_string(tm.tm_min) + ":" + std::to_string(tm.tm_sec) + "|" +
           std::to_string(tm.tm_mday) + "/" + std::to_string(tm.tm_mon + 1) + "/" + std::to_string(tm.tm_year + 1900);
  };
  auto log_of = [&](const std::string& name, int staff, int records, const std::function<int64_t(int)>& when,
                    const std::function<std::string(int)>& junk_before) {
    std::string log;
    for (int i = 0; i < records; ++i)
      log += junk_before(i) + std::to_string(staff) + " " + name + " R&D " + std::to_string(1 + i % 2) + " " +
             stamp(when(i)) + " ";
    return log;
  };
  auto none = [](int) { return std::string(); };
  write("AMY", log_of("AMY", 1, 12000, [](int i) { return int64_t{i} * 420; },
                      [](int i) { return i == 5000 ? std::string("## ") : std::string(); }) + "zz");
  write("BEN", log_of("BEN", 2, 9000,
                      [](int i) {  // clocks set back ten days at 3000 and again at 6000
                        return int64_t{i} * 500 - (i >= 3000 ? 10 * 86400 : 0) - (i >= 6000 ? 10 * 86400 : 0);
                      },
                      none));
  for (int k = 0; k < 20; ++k) {  // many logs: the merge is cut every few days
    const std::string name = "F" + std::to_string(10 + k);
    write(name, log_of(name, 10 + k, 4000, [k](int i) { return int64_t{i} * 600 + 7 * k; }, none));
  }
  write("CAT", log_of("CAT", 3, 9000, [](int i) { return int64_t{i / 3} * 900; }, none));  // each stamp thrice
  write("DAN", log_of("DAN", 4, 3000,
                      [](int i) { return 45 * 86400 + int64_t{i} * 1200 + (i >= 1500 ? 30 * 86400 : 0); }, none));
  write("EVE", log_of("EVE", 5, 6000, [](int i) { return int64_t{i} * 840; }, none));  // AMY's every other second
  write("FAY", "");
  write("GUS", "not a record at all");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"events", "--format", "csv"},
           {"events", "--format", "text"},
           {"events", "--format", "csv", "--from", "2024-01-20", "--to", "2024-02-25"},
           {"days", "--format", "csv"},
           {"days", "--format", "html"},
           {"events", "--format", "html"},
           {"events", "--format", "html", "--from", "2024-01-20", "--to", "2024-02-25"},
           {"totals", "--format", "text", "--from", "2024-01-01", "--to", "2024-12-31", "--period", "week"},
       }) {
    std::vector<std::string> one_core = {"taskset", "-c", "0", KADRUN_BINARY, "report"};
    one_core.insert(one_core.end(), args.begin(), args.end());
    one_core.insert(one_core.end(), {"--dir", dir_});
    const Outcome one = testing_host::run_program(one_core, {{"TZ", "UTC"}}, root_);
    const Outcome all = report(args);
    std::string what;
    for (const std::string& arg : args) what += arg + " ";
    EXPECT_EQ(one.status, 1) << what << ": " << one.err;
    EXPECT_EQ(all.status, one.status) << what;
    EXPECT_EQ(all.err, one.err) << what;
    auto made_line_out = [](std::string text) {  // the moment the report was made differs
      const auto at = text.find(" made ");
      if (at != std::string::npos) text.erase(at, 6 + 25);  // "2024-06-01 08:00:00 +0000"
      return text;
    };
    EXPECT_GT(one.out.size(), 10000u) << what;
    EXPECT_TRUE(made_line_out(all.out) == made_line_out(one.out)) << what;
  }
}

// The merge in time order, cut into stretches, against its definition:
// take the least of the logs' next events each time (ties by log), each
// log's events in stored order, and say a message about a log's bytes once
// the event before it is taken.  Logs set back in time, stamps repeated and
// bytes that are not records, over many stretches.
TEST_F(ReportTest, TheMergeTakesTheLeastNextEventOfTheLogsEachTime) {
  auto record = [](int staff, const std::string& name, int64_t minutes) {
    const int64_t day = minutes / 1440;
    return std::to_string(staff) + " " + name + " R&D 1 " + std::to_string(minutes / 60 % 24) + ":" +
           std::to_string(minutes % 60) + ":0|" + std::to_string(1 + day % 28) + "/" + std::to_string(1 + day / 28 % 12) +
           "/" + std::to_string(2020 + day / 336) + " ";
  };
  const std::vector<std::pair<std::string, std::function<int64_t(int)>>> logs = {
      {"STEADY", [](int i) { return int64_t{i} * 7; }},
      {"BACK", [](int i) { return int64_t{i} * 11 - int64_t{i / 500} * 4000; }},  // set back every 500 records
      {"SAME", [](int i) { return int64_t{i / 50} * 300; }},
      {"LATE", [](int i) { return 60000 + int64_t{i} * 3; }},
      {"SPARSE", [](int i) { return int64_t{i} * 997; }},
  };
  for (std::size_t k = 0; k < logs.size(); ++k) {
    std::string bytes = k == 1 ? "junk " : "";
    const int count = k == 4 ? 300 : 20000;
    for (int i = 0; i < count; ++i) {
      if (k == 1 && i % 3000 == 2999) bytes += "## ";
      bytes += record(static_cast<int>(k), logs[k].first, logs[k].second(i));
    }
    write(logs[k].first, bytes + (k == 2 ? "zz" : ""));
  }
  struct Taken {
    std::vector<std::pair<uint32_t, uint64_t>> events;  // stream, offset
    std::vector<std::string> notices;
  };
  // The definition, over each log read apart.
  Taken expected;
  {
    report::FileSource source({}, [&](const std::string& line) { expected.notices.push_back(line); });
    std::string error;
    ASSERT_TRUE(source.open(dir_, &error)) << error;
    struct Log {
      std::vector<report::PackedEvent> events;
      std::vector<std::pair<std::size_t, std::string>> notices;
      std::size_t next = 0, next_notice = 0;
    };
    std::vector<Log> read(source.stream_count());
    for (uint32_t s = 0; s < read.size(); ++s) {
      report::Batch batch;
      do {
        source.read_batch(s, &batch, 1000);
        for (auto& [at, line] : batch.notices) read[s].notices.emplace_back(read[s].events.size() + at, line);
        read[s].events.insert(read[s].events.end(), batch.events.begin(), batch.events.end());
      } while (!batch.last);
    }
    auto say_before = [&](uint32_t s) {
      Log& log = read[s];
      for (; log.next_notice < log.notices.size() && log.notices[log.next_notice].first == log.next; ++log.next_notice)
        source.say(log.notices[log.next_notice].second);
    };
    for (uint32_t s = 0; s < read.size(); ++s) say_before(s);
    for (;;) {
      int least = -1;
      for (uint32_t s = 0; s < read.size(); ++s)
        if (read[s].next < read[s].events.size() &&
            (least < 0 || read[s].events[read[s].next].merge_key(s) <
                              read[least].events[read[least].next].merge_key(static_cast<uint32_t>(least))))
          least = static_cast<int>(s);
      if (least < 0) break;
      Log& log = read[least];
      expected.events.emplace_back(least, log.events[log.next++].unpack(least).offset);
      say_before(static_cast<uint32_t>(least));
    }
  }
  Taken merged;
  report::FileSource source({}, [&](const std::string& line) { merged.notices.push_back(line); });
  std::string error;
  ASSERT_TRUE(source.open(dir_, &error)) << error;
  std::size_t stretches = 0;
  report::read_in_time_order(
      source, true,
      [&](const report::Event* events, std::size_t count, std::string& out) {
        for (const report::Event* e = events; e != events + count; ++e)
          out += std::to_string(e->stream) + " " + std::to_string(e->offset) + "\n";
      },
      [&](std::string& out) {
        ++stretches;
        std::istringstream in(out);
        for (uint32_t stream; in >> stream;) {
          uint64_t offset;
          in >> offset;
          merged.events.emplace_back(stream, offset);
        }
        return true;
      });
  EXPECT_GT(stretches, 3u);  // cut several times
  ASSERT_EQ(merged.events.size(), expected.events.size());
  for (std::size_t i = 0; i < merged.events.size(); ++i)
    ASSERT_EQ(merged.events[i], expected.events[i]) << "event " << i;
  EXPECT_EQ(merged.notices, expected.notices);
  EXPECT_EQ(merged.notices.size(), 8u);  // junk, six '##' and the torn end
}

TEST_F(ReportTest, ClockChangeNightsCountTheirRealHours) {
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  write("NIGHT",
        "1 NIGHT R&D 1 22:0:0|30/3/2024 1 NIGHT R&D 2 6:0:0|31/3/2024 "     // clocks go forward: 7 h
        "1 NIGHT R&D 1 22:0:0|26/10/2024 1 NIGHT R&D 2 6:0:0|27/10/2024 "   // clocks go back: 9 h
        "1 NIGHT R&D 1 2:30:0|31/3/2025 1 NIGHT R&D 2 3:30:0|31/3/2025 "    // an ordinary night: 1 h
        "1 NIGHT R&D 1 2:30:0|30/3/2025 1 NIGHT R&D 2 4:0:0|30/3/2025 "     // 2:30 never happened
        "1 NIGHT R&D 1 2:30:0|26/10/2025 1 NIGHT R&D 2 4:0:0|26/10/2025 ");  // 2:30 happened twice
  const Outcome berlin = report({"--format", "csv"}, "Europe/Berlin");
  EXPECT_EQ(berlin.status, 0) << berlin.err;
  EXPECT_EQ(berlin.out,
            "date,staff_no,name,first,last,events,worked,remarks\r\n"
            "2024-03-30,1,NIGHT,22:00:00,22:00:00,1,7:00,\r\n"
            "2024-03-31,1,NIGHT,06:00:00,06:00:00,1,0:00,out 06:00:00 ends the shift begun 2024-03-30\r\n"
            "2024-10-26,1,NIGHT,22:00:00,22:00:00,1,9:00,\r\n"
            "2024-10-27,1,NIGHT,06:00:00,06:00:00,1,0:00,out 06:00:00 ends the shift begun 2024-10-26\r\n"
            "2025-03-30,1,NIGHT,02:30:00,04:00:00,2,0:30,"
            "02:30:00 does not exist (clock change): read as the time before the change\r\n"
            "2025-03-31,1,NIGHT,02:30:00,03:30:00,2,1:00,\r\n"
            "2025-10-26,1,NIGHT,02:30:00,04:00:00,2,2:30,02:30:00 occurs twice (clock change): the earlier taken\r\n");
  // Without a clock change every night is its face value.
  const Outcome utc = report({"--format", "csv"}, "UTC");
  EXPECT_NE(utc.out.find("2024-03-30,1,NIGHT,22:00:00,22:00:00,1,8:00,"), std::string::npos) << utc.out;
  EXPECT_NE(utc.out.find("2025-10-26,1,NIGHT,02:30:00,04:00:00,2,1:30,\r\n"), std::string::npos) << utc.out;
}

TEST_F(ReportTest, PairingRulesFromTheSettings) {
  write("A", "1 A R&D 1 8:0:0|1/6/2024 1 A R&D 1 8:1:0|1/6/2024 1 A R&D 2 9:0:0|1/6/2024 "
             "1 A R&D 1 10:0:0|1/6/2024 1 A R&D 2 10:0:0|2/6/2024 ");
  struct Case {
    const char* conf;
    std::string rows;  // every row after the header
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", "2024-06-01,1,A,08:00:00,10:00:00,4,,status 1 repeated at 08:01:00\r\n"
           "2024-06-02,1,A,10:00:00,10:00:00,1,,\r\n",
       "kadrun report: Worked time is not computed: status_in and status_out are not set in the settings file.\n"},
      // 8:01 is more than 30 s after 8:00: a new in, and the first has no out.
      {"status_in = 1\nstatus_out = 2\nrepeat_seconds = 30\n",
       "2024-06-01,1,A,08:00:00,10:00:00,4,0:59,in 08:00:00 without out; in 10:00:00 without out within 16 h\r\n"
       "2024-06-02,1,A,10:00:00,10:00:00,1,,out 10:00:00 without in\r\n",
       ""},
      {"status_in = 1\nstatus_out = 2\nmax_shift_hours = 24\n",
       "2024-06-01,1,A,08:00:00,10:00:00,4,25:00,status 1 repeated at 08:01:00\r\n"
       "2024-06-02,1,A,10:00:00,10:00:00,1,0:00,out 10:00:00 ends the shift begun 2024-06-01\r\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    write("kadrun.conf", c.conf);
    const Outcome r = report({"--format", "csv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "date,staff_no,name,first,last,events,worked,remarks\r\n" + c.rows);
    EXPECT_EQ(r.err, c.err);
  }
  write("kadrun.conf", "");
  const Outcome text = report({});
  EXPECT_NE(text.out.find("\nWorked time is not computed: status_in and status_out are not set"), std::string::npos);
  EXPECT_EQ(text.err, "");
}

TEST_F(ReportTest, BadCommandLinesAndSettingsAreRefusedWithStatusTwo) {
  write("A", "1 A R&D 1 8:0:0|1/6/2024 ");
  struct Case {
    std::vector<std::string> args;
    const char* conf;
    std::string message;  // part of what stderr says
  };
  const std::vector<Case> cases = {
      {{"--from", "2024-02-30"}, "", "--from '2024-02-30' is not a date YYYY-MM-DD"},
      {{"--to", "2024-6-1"}, "", "--to '2024-6-1' is not a date YYYY-MM-DD"},
      {{"--from", "2024-06-02", "--to", "2024-06-01"}, "", "--from 2024-06-02 lies after --to 2024-06-01"},
      {{"weeks"}, "", "unknown report kind 'weeks' (days, events or totals)"},
      {{"days", "events"}, "", "unexpected argument 'events'"},
      {{"--format", "xml"}, "", "--format 'xml' is not a format (text, csv, html or xlsx)"},
      {{"--staff", "256"}, "", "--staff '256' is not a staff number (0 to 255)"},
      {{"--staff", "1x"}, "", "--staff '1x' is not a staff number (0 to 255)"},
      {{"--bogus"}, "", "unknown flag --bogus (see kadrun report --help)"},
      {{"--from", "2024-01-01", "--from", "2024-01-02"}, "", "--from given more than once"},
      {{"--format"}, "", "--format needs a value"},
      {{"--output", "--format", "csv"}, "", "--output needs a value"},
      {{}, "status_in = 1,x\n", "status_in"},
      {{}, "status_in = 1\nstatus_out = 1\n", "status 1 is in both status_in and status_out"},
      {{}, "max_shift_hours = 0\n", "max_shift_hours"},
      {{"--output", "st/report.csv"}, "", "lies in the station directory"},
      {{"--output", "st/../st/x"}, "", "lies in the station directory"},
      {{"--output", "missing/x.csv"}, "", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write("kadrun.conf", c.conf);
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a.rfind("st/", 0) == 0 || a.rfind("missing/", 0) == 0) a = root_ + "/" + a;
    const Outcome r = report(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("kadrun report: ", 0), 0u) << "every message carries the prefix: " << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::ifstream(dir_ + "/report.csv").good());
  const Outcome no_dir = report({"--dir", root_ + "/nowhere"}, "UTC", false);
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_NE(no_dir.err.find("cannot read station directory"), std::string::npos) << no_dir.err;
}

TEST_F(ReportTest, OutputFileIsReplacedWholeAndNothingIsLeftBeside) {
  write("A", "1 A R&D 1 8:0:0|1/6/2024 ");
  const std::string out = root_ + "/out.csv";
  std::ofstream(out) << "an older report\n";
  const Outcome r = report({"events", "--format", "csv", "--output", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing_host::read_file(out), "date,time,staff_no,name,bay,status,log,offset,utc_offset\r\n2024-06-01,08:00:00,1,A,R&D,1,A,0,+00:00\r\n");
  EXPECT_EQ(std::system(("test \"$(ls -A '" + root_ + "')\" = \"$(printf 'out.csv\\nst')\"").c_str()), 0)
      << "a temporary file was left";
}

// The new report is on the disk, and its name in the directory, before the
// report ends; a step that fails leaves the older report and nothing beside.
TEST_F(ReportTest, OutputFileIsDurableOnceReplacedAndKeptWhenAStepFails) {
  const std::string out = root_ + "/out.txt";
  const struct {
    const char* what;
    std::function<void()> plan;
    const char* content;                // of `out` afterwards
    std::vector<std::string> syncs;     // made, in order
    const char* error;
  } cases[] = {
      {"replaced", [] {}, "new\n", {"file out.txt", "directory"}, ""},
      {"sync fails", [] { files::fail_next(files::Step::sync, EIO); }, "old\n", {}, ": Input/output error"},
      {"rename fails", [] { files::fail_next(files::Step::rename, EXDEV); }, "old\n", {"file out.txt"},
       ": Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(out) << "old\n";
    files::record_syncs(true);
    c.plan();
    std::string error;
    {
      report::OutputFile file;
      ASSERT_TRUE(file.open(out, dir_, &error)) << error;
      ASSERT_EQ(::write(file.fd(), "new\n", 4), 4);
      EXPECT_EQ(file.commit(&error), c.error[0] == '\0') << error;
    }
    files::clear_faults();
    EXPECT_EQ(files::recorded_syncs(), c.syncs);
    files::record_syncs(false);
    EXPECT_EQ(error, c.error[0] == '\0' ? "" : "--output '" + out + "'" + c.error);
    EXPECT_EQ(testing_host::read_file(out), c.content);
    EXPECT_EQ(std::system(("test \"$(ls -A '" + root_ + "')\" = \"$(printf 'out.txt\\nst')\"").c_str()), 0)
        << "a temporary file was left";
  }
}

// A report taken while the station appends, each record in two writes as a
// slow disk might, only ever sees whole records.
TEST_F(ReportTest, ReportWhileTheStationAppendsLeavesOutTheRecordBeingWritten) {
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < 300; ++i)
    records.push_back({"CLERK", "17 CLERK R&D " + std::to_string(i % 256) + " 8:" + std::to_string(i / 60) + ":" +
                                    std::to_string(i % 60) + "|1/6/2024 "});
  std::size_t previous = 0;
  const int runs = report_while_appending(records, {"events", "--format", "csv"}, [&](const Outcome& r) {
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
    std::size_t rows = 0;
    for (char c : r.out) rows += c == '\n';
    ASSERT_GE(rows, previous);  // the log only grows
    previous = rows;
  });
  EXPECT_GE(runs, 2);
  EXPECT_EQ(previous, 301u);  // header and every record, once the station is done
}

// The HTML page read back: each employee's section as its heading, its
// days as "date,first,last,events,worked,remarks" and its events as
// "date,time,bay,status,log,offset", with entities decoded.
struct HtmlSection {
  std::string heading;
  std::vector<std::string> days, events;
  bool operator==(const HtmlSection& o) const { return heading == o.heading && days == o.days && events == o.events; }
};

std::string html_decoded(std::string_view html) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string text;
  for (std::size_t i = 0; i < html.size();) {
    bool entity = false;
    for (const auto& [name, c] : kEntities)
      if (html.substr(i, name.size()) == name) {
        text.push_back(c);
        i += name.size();
        entity = true;
        break;
      }
    if (!entity) text.push_back(html[i++]);
  }
  return text;
}

std::vector<HtmlSection> html_sections(const std::string& page) {
  std::vector<HtmlSection> sections;
  std::istringstream lines(page);
  std::string line;
  bool events = false;
  while (std::getline(lines, line)) {
    if (line.rfind("<h2>", 0) == 0) {
      sections.push_back({html_decoded(line.substr(4, line.size() - 9)), {}, {}});
      events = false;
    } else if (line == "<table class=\"events\">") {
      events = true;
    } else if (line.rfind("<tr", 0) == 0 && !sections.empty()) {
      // The first six cells; a day's seventh holds its timeline.
      std::string row;
      std::size_t at = 0;
      for (int cell = 0; cell < 6 && (at = line.find("<td", at)) != std::string::npos; ++cell) {
        const std::size_t from = line.find('>', at) + 1, to = line.find("</td>", from);
        row += (cell ? "," : "") + html_decoded(line.substr(from, to - from));
        at = to;
      }
      (events ? sections.back().events : sections.back().days).push_back(row);
    }
  }
  return sections;
}

std::vector<std::string> csv_fields(const std::string& line) {  // no quoted fields
  std::vector<std::string> f(1);
  for (const char c : line) {
    if (c == ',') {
      f.emplace_back();
    } else if (c != '\r') {
      f.back().push_back(c);
    }
  }
  return f;
}

// The page is made in pieces on several threads: sections of many
// employees, long ones split, come out whole, in staff order, and hold
// exactly the rows of the CSV reports, also where a log holds several
// staff numbers; the log's bad bytes are named once.
TEST_F(ReportTest, HtmlSectionsHoldTheCsvRowsInStaffOrder) {
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  // Forty short logs, their staff numbers running against their names.
  for (int k = 0; k < 40; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "P%02d", k);
    const std::string rec = std::to_string(200 - k) + " " + name + " R&D ";
    write(name, rec + "1 8:0:0|2/1/2020 " + rec + "2 16:0:0|2/1/2020 " + rec + "1 9:" + std::to_string(k) + ":0|3/1/2020 ");
  }
  // A log longer than a piece, in days and in events, that holds a second
  // staff number, bytes that are not records and a record being written.
  std::string log;
  for (int d = 0; d < 1300; ++d) {
    const std::string date = std::to_string(1 + d % 28) + "/" + std::to_string(1 + d / 28 % 12) + "/" +
                             std::to_string(2020 + d / 336) + " ";
    for (const char* event : {"1 7:0:0|", "5 11:30:0|", "9 12:0:0|", "2 15:45:0|"}) log += "7 LONG OFF " + std::string(event) + date;
    if (d % 3 == 0) log += "8 LONG 12 1 " + std::to_string(d % 24) + ":0:0|" + date;
    if (d == 700) log += "#?# ";
  }
  write("LONG", log + "7 LONG OFF 1 7:");
  // A name taken again by a new employee: the log holds one staff number,
  // then the other.
  std::string reused;
  for (int i = 0; i < 9000; ++i)
    reused += (i < 4500 ? "20" : "21") + std::string(" REUSED R&D ") + std::to_string(1 + i % 2) + " " +
              std::to_string(8 + i % 2) + ":0:0|" + std::to_string(1 + i / 2 % 28) + "/" +
              std::to_string(1 + i / 56 % 12) + "/" + std::to_string(2010 + i / 672) + " ";
  write("REUSED", reused);

  const Outcome days_csv = report({"--format", "csv"});
  const Outcome events_csv = report({"events", "--format", "csv"});
  ASSERT_EQ(days_csv.status, 1);
  ASSERT_NE(days_csv.err, "");
  std::map<std::pair<int, std::string>, HtmlSection> want;
  std::istringstream day_lines(days_csv.out), event_lines(events_csv.out);
  std::string line;
  std::getline(day_lines, line);  // header
  while (std::getline(day_lines, line)) {
    const auto f = csv_fields(line);
    HtmlSection& s = want[{std::stoi(f[1]), f[2]}];
    s.heading = f[1] + " " + f[2];
    s.days.push_back(f[0] + "," + f[3] + "," + f[4] + "," + f[5] + "," + f[6] + "," + f[7]);
  }
  std::getline(event_lines, line);
  while (std::getline(event_lines, line)) {
    const auto f = csv_fields(line);
    want[{std::stoi(f[2]), f[3]}].events.push_back(f[0] + "," + f[1] + "," + f[4] + "," + f[5] + "," + f[6] + "," + f[7]);
  }
  ASSERT_EQ(want.size(), 44u);
  ASSERT_GT((want[{7, "LONG"}].events.size()), 5000u);
  std::vector<HtmlSection> days_page, events_page;
  for (const auto& [key, s] : want) {
    events_page.push_back(s);
    days_page.push_back({s.heading, s.days, {}});
  }

  const Outcome days_html = report({"--format", "html"});
  const Outcome events_html = report({"events", "--format", "html"});
  EXPECT_EQ(days_html.status, 1);
  EXPECT_EQ(events_html.status, 1);
  EXPECT_EQ(days_html.err, days_csv.err);
  EXPECT_EQ(events_html.err, days_csv.err);
  EXPECT_TRUE(html_sections(days_html.out) == days_page);
  EXPECT_TRUE(html_sections(events_html.out) == events_page);
  const std::string page_end = "</table>\n</section>\n</body>\n</html>\n";
  EXPECT_EQ(events_html.out.substr(events_html.out.size() - page_end.size()), page_end);
}

// The events page reads each log twice, for the days and for the events:
// while the station appends, both reads end at the same record, and the
// record being written is in neither.
TEST_F(ReportTest, HtmlEventsAgreeWithTheDaysWhileTheStationAppends) {
  constexpr int kRecords = 400;
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < kRecords; ++i)
    records.push_back({i % 2 ? "ANNA" : "CLERK", (i % 2 ? "3 ANNA R&D 5 " : "17 CLERK R&D 5 ") +
                                                     std::to_string(i / 3600) + ":" + std::to_string(i / 60 % 60) +
                                                     ":" + std::to_string(i % 60) + "|1/6/2024 "});
  std::size_t events = 0;
  const int runs = report_while_appending(records, {"events", "--format", "html"}, [&](const Outcome& r) {
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
    events = 0;
    for (const HtmlSection& s : html_sections(r.out)) {
      std::size_t counted = 0;
      for (const std::string& day : s.days) counted += std::stoul(csv_fields(day)[3]);
      ASSERT_EQ(counted, s.events.size()) << s.heading;
      events += counted;
    }
  });
  EXPECT_GE(runs, 2);
  EXPECT_EQ(events, static_cast<std::size_t>(kRecords));
}

// Reading a log again hands over what the first reading did, in parts,
// whatever was appended since; a log replaced or removed in between is
// named, and the input counts as incomplete (replaced) or the report as
// failed (removed: a log that cannot be read).
TEST_F(ReportTest, ReadingALogAgainGivesTheFirstReadingsEventsOrSaysWhyNot) {
  std::string log;
  for (int i = 0; i < 5000; ++i) log += "1 A R&D 5 8:" + std::to_string(i / 60 % 60) + ":" + std::to_string(i % 60) + "|1/6/2024 ";
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    std::string notice;  // "" when the events come again
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "1 A R&D 5 9:0:0|1/6/2024 1 A R&D 5 9:"; },
       ""},
      {"replaced",
       [&](const std::string& path) {
         std::ofstream(path + ".new") << "1 A OFF 2 7:0:0|2/6/2024 " + log;
         ::rename((path + ".new").c_str(), path.c_str());
       },
       "log 'A' changed while the report was made; its events may not match its days"},
      {"removed", [](const std::string& path) { ::unlink(path.c_str()); },
       "log 'A' cannot be read again: No such file or directory; its events may not match its days", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("A", log + "1 A R&D 5 9:");  // a record being written is in no reading
    std::vector<std::string> notices;
    report::FileSource source({}, [&](const std::string& line) { notices.push_back(line); });
    std::string error;
    ASSERT_TRUE(source.open(dir_, &error)) << error;
    ASSERT_TRUE(source.streams_apart());
    ASSERT_EQ(source.stream_count(), 1u);
    std::vector<uint64_t> first, again;
    report::Batch batch;
    do {
      source.read_batch(0, &batch, 1000);
      for (const report::PackedEvent& p : batch.events) first.push_back(p.unpack(0).offset);
    } while (!batch.last);
    c.change(dir_ + "/A");
    ASSERT_EQ(source.parts_to_read_again(0).size(), 2u);  // 4096 events a part
    for (uint32_t part = 0; part < 2; ++part) {
      source.read_again(0, part, &batch);
      for (const report::PackedEvent& p : batch.events) again.push_back(p.unpack(0).offset);
      for (const auto& [at, line] : batch.notices) source.say(line);
    }
    EXPECT_EQ(first.size(), 5000u);
    if (c.notice.empty()) {
      EXPECT_EQ(again, first);
      EXPECT_TRUE(notices.empty());
      EXPECT_FALSE(source.incomplete());
    } else {
      EXPECT_EQ(notices, std::vector<std::string>{c.notice});
      EXPECT_EQ(source.incomplete(), !c.fails);
      EXPECT_EQ(source.failed(), c.fails);
    }
  }
}

// The bar on a terminal shows logs and bytes read; redirected, nothing.
TEST_F(ReportTest, ProgressBarOnlyOnATerminal) {
  std::string log;
  for (int i = 0; i < 40000; ++i) log += "1 A R&D 1 8:0:" + std::to_string(i % 60) + "|1/6/2024 ";
  write("A", log);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl(KADRUN_BINARY, KADRUN_BINARY, "report", "events", "--dir", dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The terminal is its standard output too: read slowly, it holds the
  // report up long enough for the bar to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::string seen;
  char buf[65536];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  EXPECT_NE(seen.find("kadrun report: ["), std::string::npos);
  EXPECT_NE(seen.find(" of 1 logs, "), std::string::npos);

  const Outcome redirected = report({"events"});
  EXPECT_EQ(redirected.status, 0);
  EXPECT_EQ(redirected.err, "");
}

// Numbers in rows are written by a digit count and digit pairs: each
// number of digits, its edges (a power of ten and the one before it, the
// powers of two around them), at the widths the rows use.
TEST(ReportCells, NumbersAreWrittenAsPrintfWritesThem) {
  std::vector<uint64_t> values = {0, UINT64_MAX};
  for (uint64_t ten = 1; ten <= UINT64_MAX / 10; ten *= 10)
    for (uint64_t v : {ten - 1, ten, ten + 1, ten * 10 - 1}) values.push_back(v);
  for (int bits = 1; bits < 64; ++bits)
    for (uint64_t v : {(uint64_t{1} << bits) - 1, uint64_t{1} << bits}) values.push_back(v);
  for (uint64_t v : values) {
    for (int width : {0, 5, 6, 21}) {
      char got[32];
      char* end = got;
      report::put_right(end, v, width);
      char want[32];
      std::snprintf(want, sizeof want, "%*llu", width, static_cast<unsigned long long>(v));
      EXPECT_EQ(std::string(got, end), want) << "width " << width;
    }
  }
}

}  // namespace

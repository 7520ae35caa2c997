// The intake of attendance frames: what the rows show and what each
// attendance log holds, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "files/files.h"
#include "screens/table.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

using Intake = StationTest;

// Rows follow the order of the register, so number 17, its third record, must paint row 3.
// Comparing snapshots from before and after the frame shows that nothing else was touched.
TEST_F(Intake, FrameOfARegisteredNumberPaintsItsRowAndAppendsTheRecord) {
  write_register({record("5", "ANNA"), record("9", "BORIS"), record("17", "CLERK")});
  start();
  const std::vector<uint8_t> before = snapshot();
  host().set_clock(2004, 3, 3, 9, 5, 7);
  // A frame is three bytes: employee number, bay and status. Here 17 is looked up as CLERK, bay 1
  // is written as R&D and status 2 as a plain decimal number.
  host().line_bytes({17, 1, 2});
  host().settle();
  // Time and date go without leading zeros, day before month, and the trailing space is what
  // separates this record from the next one.
  EXPECT_EQ(read_file("CLERK"), "17 CLERK R&D 2 9:5:7|3/3/2004 ");
  EXPECT_TRUE(right_cells_painted(3));
  EXPECT_GT(count_colour(301, 113, 374, 131, 0), 5) << "R&D";
  EXPECT_GT(count_colour(451, 113, 604, 131, 0), 20) << "date and time";
  // Only the three right-hand cells (and the marker box) of row 3 changed.
  const std::vector<uint8_t> after = snapshot();
  // A snapshot holds one byte per pixel, row by row, 640 to a row, so the pixel at x = 300, y =
  // 112 is element 71980.
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      if (after[y * 640 + x] != before[y * 640 + x]) {
        ASSERT_TRUE(x >= 300 && x <= 633 && y >= 112 && y <= 132) << x << "," << y;
      }
  // A refresh blanks the right-hand cells again.
  host().key('r');
  host().settle();
  EXPECT_EQ(px(310, 114), 0);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Intake, RecordTextsForEveryKindOfFrame) {
  write_register({record("17", "CLERK"), record("0", "NULL"), record("255", "TOP")});
  // Each case has an employee of its own, so the file read back holds that one record. Bay 0 is
  // written as a single blank, which with the separators on either side gives three spaces; bays 1
  // and 2 have names, and 7 appears as its number. The numbers 0 and 255 are the ends of a byte's
  // range.
  struct Case {
    int stno, bay, status;
    int year, month, day, hour, minute, second;
    const char* file;
    const char* record;
  } cases[] = {
      {17, 0, 2, 2004, 3, 3, 9, 5, 7, "CLERK", "17 CLERK   2 9:5:7|3/3/2004 "},
      {0, 2, 255, 2099, 12, 31, 23, 59, 59, "NULL", "0 NULL OFF 255 23:59:59|31/12/2099 "},
      {255, 7, 0, 2026, 1, 9, 0, 0, 0, "TOP", "255 TOP 7 0 0:0:0|9/1/2026 "},
  };
  start();
  for (const Case& c : cases) {
    // Set after start() and before the bytes, so the stamp has to come from the clock at the
    // frame's arrival.
    host().set_clock(c.year, c.month, c.day, c.hour, c.minute, c.second);
    host().line_bytes({c.stno, c.bay, c.status});
    host().settle();
    EXPECT_EQ(read_file(c.file), c.record);
  }
}

TEST_F(Intake, TwoEventsLieBackToBackAndAnUnregisteredFrameChangesNothing) {
  write_register({record("17", "CLERK")});
  start();
  host().line_bytes({17, 1, 2});
  host().settle();
  host().advance_ms(61'000);
  host().line_bytes({17, 2, 3});
  host().settle();
  EXPECT_EQ(read_file("CLERK"), "17 CLERK R&D 2 9:5:7|3/3/2004 17 CLERK OFF 3 9:6:8|3/3/2004 ");
  const std::vector<uint8_t> before = snapshot();
  host().line_bytes({18, 1, 2});
  host().settle();
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(file_exists("18"));
  EXPECT_EQ(read_file("CLERK").size(), 60u);
}

TEST_F(Intake, AStrayByteIsDroppedAloneAndTheNextFrameIsWhole) {
  write_register({record("17", "CLERK")});
  start();
  testing::internal::CaptureStderr();
  host().line_bytes({99});
  host().settle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("incomplete frame dropped (1 byte: 99)"), std::string::npos) << err;
  host().advance_ms(2000);
  // Had 99 been kept, the next frame would be read as 99, 17, 1 and CLERK would get no record. The
  // stamp 9:5:9 is the starting 9:5:7 plus the 2000 ms above.
  host().line_bytes({17, 1, 2});
  host().settle();
  EXPECT_EQ(read_file("CLERK"), "17 CLERK R&D 2 9:5:9|3/3/2004 ");
}

TEST_F(Intake, FramesWaitingBehindTheAboutBoxKeepTheirArrivalTimes) {
  write_register({record("17", "CLERK"), record("4", "DORA")});
  start();
  host().key(kCtrlA);
  host().settle();
  host().set_clock(2010, 6, 1, 10, 0, 0);
  host().line_bytes({17, 1, 1});
  // Fractions of a second are cut off, not rounded: 1500 ms after 10:0:0, DORA's frame is stamped
  // 10:0:1.
  host().advance_ms(1500);
  host().line_bytes({4, 2, 9});
  // Five minutes more make the difference visible: stamps made when the box closes would read
  // 10:5:1 for both frames.
  host().advance_ms(300'000);
  EXPECT_FALSE(file_exists("CLERK")) << "nothing is taken while the box is open";
  host().key(kCtrlL);
  host().settle();
  EXPECT_EQ(read_file("CLERK"), "17 CLERK R&D 1 10:0:0|1/6/2010 ");
  EXPECT_EQ(read_file("DORA"), "4 DORA OFF 9 10:0:1|1/6/2010 ");
}

TEST_F(Intake, SeventeenthEmployeeIsLoggedButNotDrawn) {
  std::vector<logging> regs = numbered(16);
  regs.push_back(record("42", "LATE"));
  write_register(regs);
  start();
  const std::vector<uint8_t> before = snapshot();
  host().line_bytes({42, 1, 2});
  host().settle();
  EXPECT_EQ(read_file("LATE"), "42 LATE R&D 2 9:5:7|3/3/2004 ");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Intake, AnUnsafeLogNameIsNotWrittenAndTheRecordIsReported) {
  write_register({record("1", "../escape"), record("2", "kadrun.dat"), record("3", "")});
  start();
  const std::string reg = read_file(kRegisterFile);
  testing::internal::CaptureStderr();
  host().line_bytes({1, 1, 2, 2, 1, 2, 3, 1, 2});
  host().settle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("1 ../escape R&D 2 9:5:7|3/3/2004 "), std::string::npos) << err;
  EXPECT_NE(err.find("2 kadrun.dat R&D 2 9:5:7|3/3/2004 "), std::string::npos) << err;
  EXPECT_NE(err.find("3  R&D 2 9:5:7|3/3/2004 "), std::string::npos) << err;
  EXPECT_FALSE(file_exists("../escape"));
  EXPECT_EQ(read_file(kRegisterFile), reg);
  EXPECT_FALSE(host().finished());
}

// Through a real pseudo-terminal, with the real clock.
TEST_F(Intake, FramesFromThePseudoTerminalReachTheLog) {
  write_register({record("5", "ANNA"), record("9", "BORIS"), record("17", "CLERK")});
  ScriptedHost::Options options;
  options.real_line = true;
  start(options);
  // The fine clock, as the station's stamp: time() may lag it by a tick
  // just after a second begins.
  const auto now = [] { timespec ts{}; clock_gettime(CLOCK_REALTIME, &ts); return ts.tv_sec; };
  // The second is noted before sending and again after settling, so the station's stamp must lie
  // between the two, both ends included.
  const time_t before = now();
  host().line_bytes({17, 1, 2, 17, 0, 255});
  // Bytes cross the pseudo-terminal in their own time; all 6 must have been received before
  // settle() can be expected to handle both frames.
  host().wait_line_received(6);
  host().settle();
  const time_t after = now();
  const std::string log = read_file("CLERK");
  std::smatch m;
  const std::regex one("(\\d+):(\\d+):(\\d+)\\|(\\d+)/(\\d+)/(\\d+) ");
  const std::regex whole("17 CLERK R&D 2 (\\S+) 17 CLERK   255 (\\S+) ");
  ASSERT_TRUE(std::regex_match(log, m, whole)) << log;
  // The stamp is one of the seconds during which the bytes were sent.
  bool in_range = false;
  // A second may turn during the sending, so every second of the interval is tried: from 100 to
  // 102, stamps of 100, 101 and 102 would pass.
  for (time_t t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char expect[40];
    // tm_mon counts from 0 and tm_year from 1900, so 2 and 104 print as 3/2004.
    std::snprintf(expect, sizeof expect, "%d:%d:%d|%d/%d/%d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                  tm.tm_mon + 1, tm.tm_year + 1900);
    in_range = in_range || m[1].str() == expect;
  }
  EXPECT_TRUE(in_range) << m[1].str();
  EXPECT_TRUE(right_cells_painted(3));
}

TEST_F(Intake, ThousandsOfBytesOnThePseudoTerminalBehindACommandAreAllTaken) {
  write_register({record("17", "CLERK")});
  ScriptedHost::Options options;
  options.real_line = true;
  start(options);
  host().key(kCtrlA);
  host().settle();
  std::vector<uint8_t> burst;
  // Bays run through 0, 1, 2 and statuses through 0 to 255, giving 1000 frames or 3000 bytes.
  for (int i = 0; i < 1000; ++i) burst.insert(burst.end(), {17, static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i % 256)});
  host().line_bytes(burst);
  // Waiting for all the bytes first gives the next check its meaning: the log is absent because
  // the box is open, not because nothing has arrived.
  host().wait_line_received(burst.size());
  EXPECT_FALSE(file_exists("CLERK"));
  host().key(kCtrlL);
  host().settle();
  const std::string log = read_file("CLERK");
  int records = 0;
  // The words searched for are 9 characters long, so each search resumes just past the last find
  // and no record is counted twice.
  for (size_t at = 0; (at = log.find("17 CLERK ", at)) != std::string::npos; at += 9) ++records;
  EXPECT_EQ(records, 1000);
  // Bay 2 with status 255 occurs only at i = 767 (767 % 3 = 2, 767 % 256 = 255), so this record
  // lies deep in the burst.
  EXPECT_NE(log.find("17 CLERK OFF 255 "), std::string::npos);
}

}  // namespace
}  // namespace testing_host

namespace testing_host {
namespace {

// A log that cannot take the record: the record is reported, the row keeps
// what it showed, and the log keeps its bytes (no piece of the record, and
// nothing written through a link or into a special file).
TEST_F(Intake, ARecordThatIsNotStoredLeavesTheRowAndTheLogAsTheyWere) {
  const std::string earlier = "17 CLERK R&D 2 9:5:7|3/3/2004 ";
  // plant puts something under the log's name before the station starts; fault arms a failure
  // afterwards, so that start() itself does not run into it.
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::function<void()> fault;
  } cases[] = {
      {"disk fills part way", [&] { write_file("CLERK", earlier); },
       [] { files::fail_next(files::Step::write, ENOSPC, 10); }},
      {"sync fails", [&] { write_file("CLERK", earlier); }, [] { files::fail_next(files::Step::sync, EIO); }},
      {"log is a directory", [] { std::filesystem::create_directory("CLERK"); }, [] {}},
      {"log is a link to another file", [&] {
         write_file("ELSEWHERE", earlier);
         std::filesystem::create_symlink("ELSEWHERE", "CLERK");
       }, [] {}},
      {"log is a FIFO", [] { ASSERT_EQ(mkfifo("CLERK", 0600), 0); }, [] {}},
      {"log is a link to a device", [] { std::filesystem::create_symlink("/dev/zero", "CLERK"); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_register({record("5", "ANNA"), record("17", "CLERK")});
    c.plant();
    // is_regular_file follows links, so the case linked to another file reads ELSEWHERE here. The
    // FIFO and the device must not be read: the one would wait for a writer, the other never ends.
    const std::string log_before = std::filesystem::is_regular_file("CLERK") ? read_file("CLERK") : "";
    start();
    const std::vector<uint8_t> before = snapshot();
    c.fault();
    testing::internal::CaptureStderr();
    host().line_bytes({17, 2, 3});
    host().settle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("record not stored: 17 CLERK OFF 3 9:5:7|3/3/2004 "), std::string::npos) << err;
    EXPECT_EQ(snapshot_without_notice(), before) << "row 2 unchanged";
    EXPECT_GT(notice_pixels(), 50) << "the window says a record was not stored";
    // symlink_status looks at the link itself, so the two linked cases skip this check; ELSEWHERE
    // is compared on its own below.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status("CLERK"))) {
      EXPECT_EQ(read_file("CLERK"), log_before);
    }
    if (file_exists("ELSEWHERE")) {
      EXPECT_EQ(read_file("ELSEWHERE"), earlier);
    }
    // The station goes on: the next frame of another employee is stored.
    host().line_bytes({5, 1, 2});
    host().settle();
    EXPECT_EQ(read_file("ANNA"), "5 ANNA R&D 2 9:5:7|3/3/2004 ");
    EXPECT_TRUE(right_cells_painted(1));
    // The next case needs a new start: a leftover ANNA log would gain a second record, and a
    // leftover CLERK would make mkfifo or create_symlink fail. remove_all takes files, links and
    // directories alike, and remove merely returns false when there is no ELSEWHERE.
    host_.reset();
    fresh_station();
    files::clear_faults();
    std::filesystem::remove_all("CLERK");
    std::filesystem::remove("ANNA");
    std::filesystem::remove("ELSEWHERE");
  }
}

// A new log exists only once the directory holding its name is synced.
TEST_F(Intake, TheFirstRecordOfALogSyncsItsDirectoryTooLaterOnesOnlyTheLog) {
  write_register({record("17", "CLERK")});
  start();
  files::record_syncs(true);
  host().line_bytes({17, 1, 2});
  host().settle();
  EXPECT_EQ(files::recorded_syncs(), (std::vector<std::string>{"file CLERK", "directory"}));
  // Turning the recording on again empties the list, so the next comparison sees the second
  // record's syncs alone.
  files::record_syncs(true);
  host().line_bytes({17, 2, 3});
  host().settle();
  EXPECT_EQ(files::recorded_syncs(), (std::vector<std::string>{"file CLERK"}));
  files::record_syncs(false);
}

// The register as the station last read it serves the intake: removed
// while the station runs, its employees' frames are still stored in their
// rows; replaced, the new one is read at the next redraw of the table, and
// each change is told once, on standard error and on the notice line.
TEST_F(Intake, ARegisterRemovedOrReplacedWhileRunningKeepsServingTheOneLastRead) {
  write_register({record("17", "CLERK"), record("5", "ANNA")});
  start();
  testing::internal::CaptureStderr();
  std::filesystem::remove(kRegisterFile);
  host().line_bytes({17, 1, 2});
  host().settle();
  EXPECT_EQ(read_file("CLERK"), "17 CLERK R&D 2 9:5:7|3/3/2004 ");
  EXPECT_TRUE(right_cells_painted(1));
  EXPECT_GT(notice_pixels(), 50);
  host().key('r');
  host().settle();
  EXPECT_TRUE(row_drawn(1) && row_drawn(2)) << "a redraw keeps the rows of the register read before";
  host().line_bytes({5, 1, 2});
  host().settle();
  EXPECT_EQ(read_file("ANNA"), "5 ANNA R&D 2 9:5:7|3/3/2004 ");

  write_register({record("5", "ANNA")});  // another register in its place
  host().line_bytes({5, 2, 3});
  host().settle();
  EXPECT_TRUE(right_cells_painted(2)) << "until the redraw, ANNA is where the table shows her";
  host().key('r');
  host().settle();
  EXPECT_FALSE(row_drawn(2));
  EXPECT_EQ(notice_pixels(), 0) << "the register read again: nothing left to say";
  // After the redraw ANNA is in row 1. The second frame, from 17, now matches nobody, so CLERK's
  // log must still hold its single record.
  host().line_bytes({5, 1, 4, 17, 1, 4});
  host().settle();
  EXPECT_TRUE(right_cells_painted(1));
  EXPECT_EQ(read_file("CLERK"), "17 CLERK R&D 2 9:5:7|3/3/2004 ") << "CLERK is no longer registered";
  const std::string err = testing::internal::GetCapturedStderr();
  // Counts the places where the words occur, so a message repeated by a later frame or redraw
  // gives 2 and fails.
  auto times = [&](const std::string& words) {
    std::size_t n = 0;
    for (auto at = err.find(words); at != std::string::npos; at = err.find(words, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(times("kadrun: the employee register kadrun.dat was removed; frames of the 2 employees read before are "
                  "still stored"),
            1u)
      << err;
  // "replaced" or "changed": a new file may get the removed one's inode number.
  EXPECT_EQ(times(" by another program; frames are still looked up among the 2 employees read before"), 1u) << err;
  // The newline in the text pins the singular: "1 employees" would not match.
  EXPECT_EQ(times("kadrun: the employee register kadrun.dat was read again: 1 employee\n"), 1u) << err;
}

}  // namespace
}  // namespace testing_host

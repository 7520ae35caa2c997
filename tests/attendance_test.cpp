// Reading attendance logs as the station stores them: the record parser,
// the chunked reader with its resync after garbage, the directory listing,
// the code page of the names and the zone rules for local times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ctime>
#include <random>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "attendance/cp437.h"
#include "attendance/local_time.h"
#include "attendance/log_listing.h"
#include "attendance/log_reader.h"
#include "attendance/record.h"
#include "attendance/register_names.h"
#include "attendance/zone_rules.h"
#include "stationdir/station_dir.h"

using namespace attendance;

namespace {

// One row of the parser table: the bytes fed in, the name of the log they are taken from, and the
// expected outcome. Rows that expect incomplete or invalid stop after expect, because the fields
// behind it are compared only when a whole record comes back.
struct ParseCase {
  const char* what;
  std::string name;
  std::string bytes;
  Parse expect;
  int staff = 0;
  Bay bay{};
  int status = 0;
  LocalDateTime when{};
  // Counts the closing blank as well: "17 CLERK R&D 2 9:5:7|3/3/2004 " is 30 bytes, and the same
  // text without that blank is still incomplete.
  uint32_t length = 0;
};

TEST(AttendanceRecord, ParsesWhatTheStationWritesAndNothingElse) {
  const std::vector<ParseCase> cases = {
      {"plain", "CLERK", "17 CLERK R&D 2 9:5:7|3/3/2004 ", Parse::record, 17, {BayKind::rnd, 1}, 2,
       {2004, 3, 3, 9, 5, 7}, 30},
      {"bay blank: three blanks in a row", "CLERK", "17 CLERK   2 9:5:7|3/3/2004 ", Parse::record, 17,
       {BayKind::blank, 0}, 2, {2004, 3, 3, 9, 5, 7}, 28},
      {"bay OFF, longest time", "A", "0 A OFF 255 23:59:59|31/12/2099 ", Parse::record, 0, {BayKind::off, 2}, 255,
       {2099, 12, 31, 23, 59, 59}, 32},
      {"bay 3 and up as its number", "A", "5 A 7 1 1:2:3|4/5/2006 ", Parse::record, 5, {BayKind::number, 7}, 1,
       {2006, 5, 4, 1, 2, 3}, 23},
      {"name with blanks, bay blank after it", "ANNA MARIA  X", "3 ANNA MARIA  X   1 8:0:0|1/2/2024 ",
       Parse::record, 3, {BayKind::blank, 0}, 1, {2024, 2, 1, 8, 0, 0}, 35},
      {"29 February of a leap year", "A", "1 A R&D 1 0:0:0|29/2/2000 ", Parse::record, 1, {BayKind::rnd, 1}, 1,
       {2000, 2, 29, 0, 0, 0}, 26},
      {"only the first of two records back to back", "A", "1 A OFF 1 0:0:0|1/1/2020 2 A OFF 1 0:0:0|1/1/2020 ",
       Parse::record, 1, {BayKind::off, 2}, 1, {2020, 1, 1, 0, 0, 0}, 25},
      // Cut anywhere, a record is still coming.
      {"cut before the last blank", "CLERK", "17 CLERK R&D 2 9:5:7|3/3/2004", Parse::incomplete},
      {"cut inside the name", "CLERK", "17 CLE", Parse::incomplete},
      {"cut inside the bay", "CLERK", "17 CLERK R&", Parse::incomplete},
      {"cut after one digit", "CLERK", "1", Parse::incomplete},
      {"empty", "CLERK", "", Parse::incomplete},
      // Never written by the station.
      {"leading zero in staff number", "A", "07 A R&D 2 9:5:7|3/3/2004 ", Parse::invalid},
      {"leading zero in minute", "A", "7 A R&D 2 9:05:7|3/3/2004 ", Parse::invalid},
      {"staff number above 255", "A", "256 A R&D 2 9:5:7|3/3/2004 ", Parse::invalid},
      {"other name than the log's", "A", "7 B R&D 2 9:5:7|3/3/2004 ", Parse::invalid},
      {"bay 1 as a number", "A", "7 A 1 2 9:5:7|3/3/2004 ", Parse::invalid},
      {"unknown bay name", "A", "7 A RND 2 9:5:7|3/3/2004 ", Parse::invalid},
      {"hour 24", "A", "7 A R&D 2 24:0:0|3/3/2004 ", Parse::invalid},
      {"31 April", "A", "7 A R&D 2 9:5:7|31/4/2004 ", Parse::invalid},
      {"29 February of 1900", "A", "7 A R&D 2 9:5:7|29/2/1900 ", Parse::invalid},
      {"month 0", "A", "7 A R&D 2 9:5:7|3/0/2004 ", Parse::invalid},
      {"line break instead of blank", "A", "7 A R&D 2 9:5:7|3/3/2004\n", Parse::invalid},
      {"starts with garbage", "A", "x7 A R&D 2 9:5:7|3/3/2004 ", Parse::invalid},
      {"year of three digits", "A", "7 A R&D 2 9:5:7|3/3/217 ", Parse::invalid},
      {"year of five digits", "A", "7 A R&D 2 9:5:7|3/3/20017 ", Parse::invalid},
      {"29 February of a common year", "A", "7 A R&D 2 9:5:7|29/2/2001 ", Parse::invalid},
      {"30 February of a leap year", "A", "7 A R&D 2 9:5:7|30/2/2000 ", Parse::invalid},
      {"31 June", "A", "7 A R&D 2 9:5:7|31/6/2004 ", Parse::invalid},
      {"day 0", "A", "7 A R&D 2 9:5:7|0/6/2004 ", Parse::invalid},
      {"day 32", "A", "7 A R&D 2 9:5:7|32/1/2004 ", Parse::invalid},
      {"30 April", "A", "7 A R&D 2 9:5:7|30/4/2004 ", Parse::record, 7, {BayKind::rnd, 1}, 2, {2004, 4, 30, 9, 5, 7},
       26},
      {"second 60, a leap second", "A", "7 A R&D 2 23:59:60|31/12/2016 ", Parse::record, 7, {BayKind::rnd, 1}, 2,
       {2016, 12, 31, 23, 59, 60}, 30},
      {"second 61", "A", "7 A R&D 2 23:59:61|31/12/2016 ", Parse::invalid},
      {"bay 255, the longest bay number", "A", "7 A 255 2 9:5:7|3/3/2004 ", Parse::record, 7,
       {BayKind::number, 255}, 2, {2004, 3, 3, 9, 5, 7}, 25},
      {"bay 256", "A", "7 A 256 2 9:5:7|3/3/2004 ", Parse::invalid},
      {"bay blank with one blank too few", "A", "7 A  2 9:5:7|3/3/2004 ", Parse::invalid},
      {"name longer in the record", "AB", "7 ABC R&D 2 9:5:7|3/3/2004 ", Parse::invalid},
  };
  // Each case by each way of reading: as the bytes stand (checking for
  // their end), and with more bytes after them (a record's worth, as in a
  // log), both ways.  A record cut short is only a record still coming
  // while nothing follows it.
  const std::string more(48, '#');
  struct Path {
    const char* what;
    Parse (*parse)(std::string_view, std::string_view, Record*);
    bool more_after;
  };
  const Path paths[] = {{"checking the end", parse_record_checking_end, false},
                        {"checking the end, more bytes after", parse_record_checking_end, true},
                        {"whole record", parse_whole_record, true},
                        {"parse_record", parse_record, false},
                        {"parse_record, more bytes after", parse_record, true}};
  for (const auto& c : cases) {
    for (const Path& path : paths) {
      SCOPED_TRACE(std::string(c.what) + ", " + path.what);
      const std::string bytes = path.more_after ? c.bytes + more : c.bytes;
      ASSERT_GE(c.bytes.size() + more.size(), c.name.size() + kLongestRecordFields);
      const Parse expect = path.more_after && c.expect == Parse::incomplete ? Parse::invalid : c.expect;
      Record r;
      ASSERT_EQ(path.parse(bytes, c.name, &r), expect);
      if (expect != Parse::record) continue;
      EXPECT_EQ(r.staff, c.staff);
      EXPECT_EQ(r.name, c.name);
      EXPECT_EQ(r.bay, c.bay);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.when, c.when);
      EXPECT_EQ(r.length, c.length);
      EXPECT_EQ(r.raw, c.bytes.substr(0, c.length));
      EXPECT_EQ(format_record(r.staff, r.name, r.bay, r.status, r.when), r.raw);
    }
  }
}

// The two ways of reading pinned together: records of every shape, made
// and then damaged at random, read at every byte both ways with a whole
// record's worth of bytes after, must give the same outcome and fields.
TEST(AttendanceRecord, BothWaysOfReadingAgreeOnADamagedCorpus) {
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::printf("corpus seed %u\n", seed);
  SCOPED_TRACE("corpus seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> names = {"A", "CLERK", "ANNA MARIA  X", "M\x81LLER 7", "1 2", "R&D", "OFF"};
  const std::string bytes_used = "0123456789 |/:&ROFDAx#\n";
  uint64_t records_read = 0, invalid_read = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string& name = names[pick(0, static_cast<int>(names.size()) - 1)];
    std::string log;
    for (int k = pick(1, 4); k > 0; --k) {
      const int b = pick(0, 6);
      const Bay bay = b == 0 ? Bay{BayKind::blank, 0}
                      : b == 1 ? Bay{BayKind::rnd, 1}
                      : b == 2 ? Bay{BayKind::off, 2}
                               : Bay{BayKind::number, static_cast<uint8_t>(pick(3, 255))};
      // Days up to 31 in every month, and years around the four-digit edges.
      const int years[] = {999, 1000, 1900, 2000, 2001, 2024, 9999, 10000};
      const LocalDateTime when{years[pick(0, 7)], pick(1, 12), pick(1, 31), pick(0, 23), pick(0, 59), pick(0, 60)};
      log += format_record(pick(0, 255), name, bay, pick(0, 255), when);
    }
    for (int damage = pick(0, 3); damage > 0 && !log.empty(); --damage) {
      const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(log.size()) - 1));
      const char c = bytes_used[static_cast<std::size_t>(pick(0, static_cast<int>(bytes_used.size()) - 1))];
      switch (pick(0, 3)) {
        case 0: log[at] = c; break;
        case 1: log.erase(at, 1); break;
        case 2: log.insert(at, 1, c); break;
        case 3: log.erase(at, static_cast<std::size_t>(pick(1, 12))); break;
      }
    }
    const std::string bytes = log + std::string(48, '#');
    for (std::size_t i = 0; i < log.size(); ++i) {
      const std::string_view from = std::string_view(bytes).substr(i);
      Record checked, whole;
      const Parse a = parse_record_checking_end(from, name, &checked);
      const Parse b = parse_whole_record(from, name, &whole);
      ASSERT_EQ(a, b) << "at byte " << i << " of '" << log << "'";
      if (a != Parse::record) {
        ++invalid_read;
        continue;
      }
      ++records_read;
      ASSERT_EQ(checked.staff, whole.staff);
      ASSERT_EQ(checked.bay, whole.bay);
      ASSERT_EQ(checked.status, whole.status);
      ASSERT_EQ(checked.when, whole.when);
      ASSERT_EQ(checked.length, whole.length);
      ASSERT_EQ(checked.raw, whole.raw);
    }
  }
  // Both outcomes were met often, so the comparison says something.
  EXPECT_GT(records_read, 1000u);
  EXPECT_GT(invalid_read, 100000u);
}

class StationDirTest : public ::testing::Test {
 public:
  // A flat form of what one reader step returned, so that a whole pass over a log can be compared
  // with a literal list. The offset counts from the start of the file, also in a pass that began
  // further in. Unreadable stretches have staff 0.
  struct Item {
    bool is_record;
    uint64_t offset;
    uint64_t length;
    int staff;
  };

 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kadrun-attendance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    ::close(dir_fd_);
    // Recursive because tests also leave a subdirectory, a link and a FIFO behind.
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void write(const std::string& name, const std::string& bytes, bool append = false) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a test opens it for reading. Without append, the earlier content is replaced.
    std::ofstream(dir_ + "/" + name, append ? std::ios::binary | std::ios::app : std::ios::binary) << bytes;
  }

  // Every record and unreadable stretch of the log, in order; with
  // `release`, the reader frees its buffer after each, as readers taking
  // turns do.
  std::vector<Item> read_all(const std::string& name, uint64_t start = 0, uint64_t* resume = nullptr,
                             bool release = false) {
    std::string error;
    auto reader = LogReader::open(dir_fd_, name, start, &error);
    EXPECT_NE(reader, nullptr) << error;
    std::vector<Item> items;
    if (!reader) return items;
    Record r;
    Unreadable bad;
    for (;;) {
      const Step s = reader->next(&r, &bad, &error);
      if (s == Step::end) break;
      EXPECT_NE(s, Step::error) << error;
      if (s == Step::record) {
        EXPECT_EQ(r.log, name);
        items.push_back({true, r.offset, r.length, r.staff});
      } else if (s == Step::unreadable) {
        items.push_back({false, bad.offset, bad.length, 0});
      }
      if (release) reader->release_buffer();
    }
    if (resume) *resume = reader->resume_offset();
    return items;
  }

  std::string dir_;
  int dir_fd_ = -1;
};

// Needed for EXPECT_EQ on vectors of items.
bool operator==(const StationDirTest::Item& a, const StationDirTest::Item& b) {
  return a.is_record == b.is_record && a.offset == b.offset && a.length == b.length && a.staff == b.staff;
}
// GoogleTest finds this by argument-dependent lookup and prints "record@30+29 staff 17" in a
// failure instead of the raw bytes of the struct.
void PrintTo(const StationDirTest::Item& i, std::ostream* os) {
  *os << (i.is_record ? "record" : "unreadable") << "@" << i.offset << "+" << i.length << " staff " << i.staff;
}

TEST_F(StationDirTest, ReaderResyncsAfterGarbageAndLeavesOutAPartialLastRecord) {
  const std::string r1 = "17 CLERK R&D 2 9:5:7|3/3/2004 ";    // 30 bytes
  const std::string r2 = "17 CLERK   1 10:0:0|3/3/2004 ";     // 29 bytes
  const std::string r3 = "17 CLERK OFF 2 17:30:0|3/3/2004 ";  // 32 bytes
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Item> expect;
    uint64_t resume;
  };
  const std::vector<Case> cases = {
      {"back to back", r1 + r2 + r3, {{true, 0, 30, 17}, {true, 30, 29, 17}, {true, 59, 32, 17}}, 91},
      {"garbage between records", r1 + "\r\nnoise 07 " + r2,
       {{true, 0, 30, 17}, {false, 30, 11, 0}, {true, 41, 29, 17}}, 70},
      {"a torn record then a whole one", r1 + r2.substr(0, 6) + r3,
       {{true, 0, 30, 17}, {false, 30, 6, 0}, {true, 36, 32, 17}}, 68},
      {"last record still being written", r1 + r2.substr(0, 20), {{true, 0, 30, 17}}, 30},
      {"garbage, then a last record being written", r1 + "##" + r2.substr(0, 5),
       {{true, 0, 30, 17}, {false, 30, 2, 0}}, 32},
      {"garbage at the end", r1 + "zz", {{true, 0, 30, 17}, {false, 30, 2, 0}}, 32},
      {"a file of no records", "hello, world\n", {{false, 0, 13, 0}}, 13},
      {"empty", "", {}, 0},
  };
  for (const auto& c : cases) {
    for (const bool release : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (release ? ", buffer freed after each step" : ""));
      write("CLERK", c.bytes);
      uint64_t resume = 0;
      EXPECT_EQ(read_all("CLERK", 0, &resume, release), c.expect);
      EXPECT_EQ(resume, c.resume);
    }
  }
}

// After a power loss the log ends in part of a record and the station
// appends its next record right after it.  Cut at every byte, the next
// record is read whole and only the part is unreadable: also where the
// part's last field runs on into the next record's staff number
// ("...|3/3/20" + "17 CLERK" reads as the year 2017) and where a digit of
// the part turns the number into another ("1" + "17 CLERK" reads as 117).
TEST_F(StationDirTest, ATornRecordLosesNothingOfTheRecordAppendedAfterIt) {
  struct Case {
    int staff;
    std::string name, year;
  } cases[] = {{17, "CLERK", "2004"}, {4, "A", "2004"}, {220, "ANNA MARIA", "2220"}};
  for (const Case& c : cases) {
    const std::string no = std::to_string(c.staff) + " " + c.name;
    const std::string earlier = no + " R&D 1 8:0:0|3/3/" + c.year + " ";
    const std::string torn = no + " R&D 2 9:5:7|3/3/" + c.year + " ";
    const std::string next = no + " OFF 1 22:10:5|24/12/2026 ";
    for (std::size_t cut = 1; cut < torn.size(); ++cut) {
      SCOPED_TRACE(no + ", cut after " + std::to_string(cut) + " bytes: " + torn.substr(0, cut));
      const uint64_t at = earlier.size();
      write(c.name, earlier + torn.substr(0, cut) + next);
      const std::vector<Item> expect = {{true, 0, at, c.staff}, {false, at, cut, 0}, {true, at + cut, next.size(), c.staff}};
      EXPECT_EQ(read_all(c.name), expect) << "the staff number taken from the record before";
      EXPECT_EQ(read_all(c.name, 0, nullptr, true), expect) << "the buffer freed after each step";
      // Read on from where an earlier reading stopped, at the part (as the
      // forwarder does): the record before still tells the number.
      EXPECT_EQ(read_all(c.name, at), std::vector<Item>(expect.begin() + 1, expect.end()));
      // A log that begins with the part: the number comes from the register.
      write(c.name, torn.substr(0, cut) + next);
      std::string error;
      auto reader = LogReader::open(dir_fd_, c.name, 0, &error);
      ASSERT_NE(reader, nullptr) << error;
      reader->set_own_staff(c.staff);
      Record r;
      Unreadable bad;
      ASSERT_EQ(reader->next(&r, &bad, &error), Step::unreadable);
      EXPECT_EQ(bad.length, cut);
      ASSERT_EQ(reader->next(&r, &bad, &error), Step::record);
      EXPECT_EQ(r.raw, next);
      EXPECT_EQ(reader->next(&r, &bad, &error), Step::end);
    }
  }
}

// A part whose last field could still become the next record's number
// waits, as a record being written does, until the next record is whole.
TEST_F(StationDirTest, ATornRecordFollowedByOneBeingWrittenWaitsForIt) {
  const std::string earlier = "17 CLERK R&D 1 8:0:0|3/3/2004 ";
  write("CLERK", earlier + "17 CLERK R&D 2 9:5:7|3/3/20" + "17 CLE");
  uint64_t resume = 0;
  EXPECT_EQ(read_all("CLERK", 0, &resume), (std::vector<Item>{{true, 0, earlier.size(), 17}}));
  EXPECT_EQ(resume, earlier.size());
}

TEST_F(StationDirTest, ReaderResumesWhereTheLastWholeRecordEnded) {
  const std::string r1 = "5 M\x81LLER R&D 1 7:0:0|2/1/2023 ";
  const std::string r2 = "5 M\x81LLER R&D 2 15:0:0|2/1/2023 ";
  // The cut falls right after the name and its blank, so the first pass sees a beginning that is
  // valid so far.
  write("M\x81LLER", r1 + r2.substr(0, 9));
  uint64_t resume = 0;
  ASSERT_EQ(read_all("M\x81LLER", 0, &resume).size(), 1u);
  write("M\x81LLER", r2.substr(9), true);  // the station finishes its write
  // A resume offset behind the fragment would lose the second record, and one at 0 would return
  // the first again.
  EXPECT_EQ(read_all("M\x81LLER", resume), (std::vector<Item>{{true, r1.size(), r2.size(), 5}}));
}

TEST_F(StationDirTest, ReaderKeepsRecordsAcrossChunkBorders) {
  // Far more than one read's worth, so that records straddle the chunks.
  std::string bytes;
  int count = 0;
  while (bytes.size() < 700 * 1024) {
    // The values vary so that record lengths differ and chunk borders fall at different places
    // inside them. Staff wraps at 256 to stay within 0 to 255, and days stop at 28 to be valid in
    // February too.
    bytes += format_record(count % 256, "A B", Bay{BayKind::number, 9}, count % 7,
                           {2020, 1 + count % 12, 1 + count % 28, count % 24, count % 60, count % 60});
    ++count;
  }
  // The unfinished tail must neither be counted nor move the resume offset past the whole records.
  write("A B", bytes + "1 A B 9");
  uint64_t resume = 0;
  const auto items = read_all("A B", 0, &resume);
  // Fatal, because the loop below indexes items up to count.
  ASSERT_EQ(items.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(items[i].is_record && items[i].staff == i % 256) << i;
  EXPECT_EQ(resume, bytes.size());
}

TEST_F(StationDirTest, ListingHoldsEveryPlainFileButTheStationsOwn) {
  for (const char* own : stationdir::kStationFiles) write(own, "x");
  write("CLERK", "");
  write("GONE EMPLOYEE", "");  // no longer in the register: still a log
  write("B\x81RO", "");
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("CLERK", (dir_ + "/LINK").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/FIFO").c_str(), 0644), 0);

  LogListing listing;
  std::string error;
  ASSERT_TRUE(list_logs(dir_fd_, &listing, &error)) << error;
  std::vector<std::string> names;
  for (const auto& l : listing.logs) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B\x81RO", "CLERK", "GONE EMPLOYEE"}));
  std::vector<std::string> skipped;
  for (const auto& [name, why] : listing.skipped) skipped.push_back(name + ": " + why);
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"FIFO: not a regular file", "LINK: a symbolic link, not followed"}));

  auto via_link = LogReader::open(dir_fd_, "LINK", 0, &error);
  EXPECT_EQ(via_link, nullptr);
  EXPECT_EQ(error, "is a symbolic link, not read");
}

TEST_F(StationDirTest, RegisterAndLogsAreReadOnlyAsRegularFiles) {
  write("REAL", "");
  const struct {
    const char* what;
    std::function<int(const std::string&)> make;
    const char* register_error;  // the register in its place
    const char* log_error;       // a log in its place
  } cases[] = {
      {"a FIFO, never waited on", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644); },
       "kadrun.dat: is not a regular file", "is not a regular file, not read"},
      {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }, "kadrun.dat: Is a directory",
       "is not a regular file, not read"},
      {"a symbolic link to a regular file", [](const std::string& p) { return ::symlink("REAL", p.c_str()); },
       "kadrun.dat: Too many levels of symbolic links", "is a symbolic link, not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(dir_ + "/kadrun.dat"), 0);
    ASSERT_EQ(c.make(dir_ + "/CLERK"), 0);
    RegisteredNames names;
    std::string error;
    EXPECT_FALSE(read_registered_names(dir_fd_, &names, &error));
    EXPECT_EQ(error, c.register_error);
    error.clear();
    EXPECT_EQ(LogReader::open(dir_fd_, "CLERK", 0, &error), nullptr);
    EXPECT_EQ(error, c.log_error);
    std::filesystem::remove_all(dir_ + "/kadrun.dat");
    std::filesystem::remove_all(dir_ + "/CLERK");
  }
}

TEST(AttendanceCodePage, NamesBecomeUtf8) {
  // One byte may become several: ü takes two bytes in UTF-8.
  EXPECT_EQ(to_utf8("M\x81ller"), "Müller");
  EXPECT_EQ(to_utf8("\x8e\x99\x9a \xe1 \xa4"), "ÄÖÜ ß ñ");
  EXPECT_EQ(to_utf8("a\x01\x7f"), "a☺⌂");  // no control character passes
  EXPECT_EQ(to_utf8("plain, \"ascii\""), "plain, \"ascii\"");
}

// Sets TZ for the time of a test, and back.
class HostZone {
 public:
  explicit HostZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    saved_ = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~HostZone() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_;
  std::string saved_;
};

TEST(AttendanceLocalTime, ElapsedTimeFollowsTheZoneAcrossClockChanges) {
  struct Case {
    LocalDateTime when;
    int64_t utc;
    LocalKind kind;
  };
  const std::vector<Case> cases = {
      {{2024, 1, 15, 12, 0, 0}, 1705316400, LocalKind::unique},     // winter, UTC+1
      {{2024, 7, 15, 12, 0, 0}, 1721037600, LocalKind::unique},     // summer, UTC+2
      {{2024, 3, 31, 1, 59, 59}, 1711846799, LocalKind::unique},    // just before clocks go forward
      {{2024, 3, 31, 3, 0, 0}, 1711846800, LocalKind::unique},      // one second later
      {{2024, 3, 31, 2, 30, 0}, 1711848600, LocalKind::nonexistent},// skipped: read as 3:30 summer time
      {{2024, 10, 27, 2, 30, 0}, 1729989000, LocalKind::ambiguous}, // twice: the first (summer time)
      {{2024, 10, 27, 3, 0, 0}, 1729994400, LocalKind::unique},
      {{2100, 3, 28, 2, 30, 0}, 4109880600, LocalKind::nonexistent},// past the zone file's transitions: its rule
  };
  // By the host's zone (TZ), and by the zone's own rules while the host
  // runs by UTC.
  std::string why;
  for (const bool named : {false, true}) {
    HostZone host(named ? "UTC" : "Europe/Berlin");
    std::unique_ptr<LocalTimeZone> zone = named ? std::make_unique<LocalTimeZone>(ZoneRules::load("Europe/Berlin", &why))
                                                : std::make_unique<LocalTimeZone>();
    for (const auto& c : cases) {
      const Instant i = zone->instant(c.when);
      EXPECT_EQ(i.utc_seconds, c.utc) << c.when.key() << (named ? " by the zone file" : " by TZ");
      EXPECT_EQ(i.kind, c.kind) << c.when.key() << (named ? " by the zone file" : " by TZ");
    }
    // The night of the change back lasts an hour longer.
    EXPECT_EQ(zone->instant({2024, 10, 27, 6, 0, 0}).utc_seconds - zone->instant({2024, 10, 26, 22, 0, 0}).utc_seconds,
              9 * 3600);
  }
}

// The zone files' rules, read here, give the offsets the C library gives
// for the same zone, every 97 minutes from 1900 to 2100: zones of both
// hemispheres, with half hours, and ones whose rules changed.
TEST(AttendanceZoneRules, AgreeWithTheCLibraryOverTwoCenturies) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata",
                           "America/Sao_Paulo", "Pacific/Chatham", "Africa/Casablanca", "UTC"}) {
    std::string why;
    const auto rules = ZoneRules::load(name, &why);
    ASSERT_TRUE(rules) << name << ": " << why;
    HostZone host(name);
    int wrong = 0;
    for (int64_t t = -2208988800; t < 4102444800 && wrong < 3; t += 97 * 60) {
      const std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ::localtime_r(&tt, &tm);
      if (rules->offset_at(t) != tm.tm_gmtoff) {
        ++wrong;
        ADD_FAILURE() << name << " at " << t << ": " << rules->offset_at(t) << " s, the C library " << tm.tm_gmtoff;
      }
    }
  }
}

TEST(AttendanceZoneRules, RulesAndNames) {
  struct Case {
    const char* name;
    int64_t utc;
    int64_t offset;  // seconds east of UTC; unused when refused
    bool known;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799, 3600, true},    // a POSIX rule: before the change
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, 7200, true},    // and after
      {"<+0330>-3:30", 1711846800, 12600, true},                 // a fixed offset with a quoted name
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1704067200, 39600, true}, // southern: summer in January
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1719792000, 36000, true}, // winter in July
      {"EST5EDT", 1719792000, -14400, true},                     // no dates: the usual ones
      {"../../../../etc/passwd", 0, 0, false},                   // leaves the zone directory
      {"/usr/share/zoneinfo/UTC", 0, 0, false},                  // from the root
      {"Europe/../Europe/Berlin", 0, 0, false},
      {"Mars/Olympus_Mons", 0, 0, false},
      {"", 0, 0, false},
      {"CET-1CEST,M13.5.0,M10.5.0", 0, 0, false},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto rules = ZoneRules::load(c.name, &why);
    EXPECT_EQ(rules != nullptr, c.known) << c.name << ": " << why;
    if (rules && c.known) EXPECT_EQ(rules->offset_at(c.utc), c.offset) << c.name;
    if (!c.known) EXPECT_FALSE(why.empty()) << c.name;
  }
  // A zone file cut short or with a bad transition table is refused, not read past its end.
  std::ifstream in("/usr/share/zoneinfo/Europe/Berlin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 100u);
  std::string why;
  EXPECT_TRUE(ZoneRules::from_zone_file(bytes, &why)) << why;
  for (const std::size_t cut : {std::size_t{3}, std::size_t{44}, std::size_t{100}, bytes.size() / 2})
    EXPECT_FALSE(ZoneRules::from_zone_file(bytes.substr(0, cut), &why)) << cut;
  // The same name gives the same converter, shared.
  EXPECT_EQ(named_zone("Europe/Berlin", &why), named_zone("Europe/Berlin", &why));
  EXPECT_EQ(named_zone("Mars/Olympus_Mons", &why), nullptr);
  EXPECT_NE(why.find("Mars/Olympus_Mons"), std::string::npos) << why;
}

}  // namespace

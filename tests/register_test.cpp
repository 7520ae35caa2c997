// The register file: scan, lookup, append and delete by rewrite, and the
// faults that must never cost the register.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.h"
#include "register/register_file.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

// Runs the register functions against real files in a scratch directory, with faults injected at
// chosen file steps, and judges them by the bytes left on disk. Most tests write a register, run
// one lookup, append or delete, then compare the whole file, so a lost, reordered or half-written
// record shows. Armed faults and the pointer to the kept register are shared state outside the
// fixture; SetUp and TearDown reset both, so no test sees what another one left.
class RegisterFile : public ::testing::Test {
 protected:
  // ADD and DELETE read the register again into the station's kept one.
  void SetUp() override {
    files::clear_faults();
    use_kept_register(&kept_);
  }
  void TearDown() override {
    // Must come before the fixture is destroyed: `kept_` is a member, and the pointer set in SetUp
    // would otherwise outlive it.
    use_kept_register(nullptr);
    files::clear_faults();
  }
  // Built before SetUp runs and destroyed after TearDown, so the relative file names used in the
  // tests fall inside it throughout.
  ScratchDir dir_;
  KeptRegister kept_;
};

// The raw bytes of the records, end to end. Comparing these rather than the texts also catches
// changes behind a text's terminating NUL.
std::string bytes_of(const std::vector<logging>& records) {
  std::string s;
  for (const logging& l : records) s.append(reinterpret_cast<const char*>(&l), sizeof l);
  return s;
}

// The numbers in file order, duplicates included. A register that cannot be opened gives the same
// empty list as one without records; tests that must tell these apart ask lookup_staff.
std::vector<std::string> scanned_stnos() {
  std::vector<std::string> out;
  RegisterReader reader;
  if (!reader.open()) return out;
  logging l;
  while (reader.next(&l)) out.push_back(terminated(l).stno);
  return out;
}

TEST_F(RegisterFile, MissingRegisterIsEmptyAndNothingCreatesIt) {
  logging l;
  int k = 0;
  std::string why;
  EXPECT_TRUE(scanned_stnos().empty());
  EXPECT_EQ(lookup_staff("17", &l, &k, &why), Lookup::not_found);
  // Starts at -1 so that the 0 expected below proves the delete set it.
  int removed = -1;
  EXPECT_TRUE(delete_staff("17", &removed, &why)) << why;
  EXPECT_EQ(removed, 0);
  EXPECT_FALSE(file_exists(kRegisterFile));
  EXPECT_FALSE(file_exists(kScratchFile));
}

TEST_F(RegisterFile, TrailingPieceIsNoRecordAndDeleteDropsIt) {
  // The explicit length 4 keeps the NUL and what follows it. The piece begins like a record
  // numbered "9", so a reader that accepted a short read would find it in the lookup below.
  write_register({record("1", "ANNA"), record("2", "BORIS")}, std::string("9\0XY", 4));
  EXPECT_EQ(scanned_stnos(), (std::vector<std::string>{"1", "2"}));
  logging l;
  int k = 0;
  EXPECT_EQ(lookup_staff("9", &l, &k, nullptr), Lookup::not_found);
  int removed = -1;
  ASSERT_TRUE(delete_staff("1", &removed, nullptr));
  EXPECT_EQ(removed, 1);
  // From 2 * 26 + 4 = 56 bytes only BORIS's 26 remain: the rewrite copies whole records, so the
  // piece goes along with ANNA.
  EXPECT_EQ(read_file(kRegisterFile), bytes_of({record("2", "BORIS")}));
}

TEST_F(RegisterFile, LongRegisterIsReadWholeToItsLastRecord) {
  std::vector<logging> records;
  for (int i = 0; i < 600; ++i) records.push_back(record(std::to_string(1000 + i).c_str(), "FILLER"));
  records.back() = record("77", "LAST");
  // 600 records make 15600 bytes, and the extra "7" must neither count as a record nor hide the
  // last whole one.
  write_register(records, "7");
  logging l{};
  int k = 0;
  ASSERT_EQ(lookup_staff("77", &l, &k, nullptr), Lookup::found);
  // Positions count from 1, so the last of 600 records is 600, not 599.
  EXPECT_EQ(k, 600);
  EXPECT_STREQ(l.name, "LAST");
  EXPECT_EQ(scanned_stnos().size(), 600u);
}

TEST_F(RegisterFile, LookupComparesWholeTextsAndFindsTheFirstDuplicate) {
  // Looking up "7" has to pass "07" and "7 " and stop at position 3, before the second "7" at 4. A
  // numeric or blank-trimming comparison would stop at 1 or 2.
  write_register({record("07", "ZERO SEVEN"), record("7 ", "SEVEN BLANK"), record("7", "FIRST"),
                  record("7", "SECOND"), record("0", "NIL")});
  struct Case {
    const char* stno;
    Lookup result;
    const char* name;
    int position;
  } cases[] = {
      {"7", Lookup::found, "FIRST", 3},  {"07", Lookup::found, "ZERO SEVEN", 1},
      {"0", Lookup::found, "NIL", 5},    {"007", Lookup::not_found, "", 0},
      {"", Lookup::not_found, "", 0},    {"7  ", Lookup::not_found, "", 0},
  };
  for (const Case& c : cases) {
    logging l{};
    int k = 0;
    EXPECT_EQ(lookup_staff(c.stno, &l, &k, nullptr), c.result) << "'" << c.stno << "'";
    if (c.result == Lookup::found) {
      EXPECT_STREQ(l.name, c.name);
      EXPECT_EQ(k, c.position);
    }
  }
}

TEST_F(RegisterFile, RecordsDifferingOnlyAfterTheirNulsAreTheSame) {
  logging a = record("5", "EVA");
  // Fills the rest of both fields behind the NUL: bytes 2 to 5 of the 6-byte number and 4 to 19 of
  // the 20-byte name.
  std::memset(a.stno + 2, 'x', 4);
  std::memset(a.name + 4, 'y', 16);
  write_register({a});
  logging l{};
  int k = 0;
  ASSERT_EQ(lookup_staff("5", &l, &k, nullptr), Lookup::found);
  EXPECT_STREQ(l.name, "EVA");
  // A record without NULs is still read as bounded texts.
  logging full;
  // With no NUL anywhere, each text is cut to its field less one byte: 5 characters of the number,
  // 19 of the name.
  std::memset(&full, 'Q', sizeof full);
  write_register({full});
  ASSERT_EQ(lookup_staff("QQQQQ", &l, &k, nullptr), Lookup::found);
  EXPECT_EQ(std::strlen(l.name), 19u);
}

TEST_F(RegisterFile, AppendAddsAtTheEndWholeAndDeleteRemovesAllDuplicatesInOrder) {
  ASSERT_TRUE(append_record(record("3", "CID"), nullptr));
  ASSERT_TRUE(append_record(record("4", "DAN"), nullptr));
  ASSERT_TRUE(append_record(record("3", "CID AGAIN"), nullptr));
  ASSERT_TRUE(append_record(record("5", "EMIL"), nullptr));
  EXPECT_EQ(read_file(kRegisterFile).size(), 4u * 26u);
  int removed = 0;
  ASSERT_TRUE(delete_staff("3", &removed, nullptr));
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(read_file(kRegisterFile), bytes_of({record("4", "DAN"), record("5", "EMIL")}));
  ASSERT_TRUE(append_record(record("6", "FRED"), nullptr));
  EXPECT_EQ(scanned_stnos(), (std::vector<std::string>{"4", "5", "6"}));
}

TEST_F(RegisterFile, DeleteOfAnUnknownNumberKeepsEveryRecordAndLeftoverScratchGoes) {
  const std::vector<logging> records = {record("1", "A"), record("2", "B"), record("3", "C")};
  write_register(records);
  write_file(kScratchFile, "left by an interrupted run");
  int removed = -1;
  ASSERT_TRUE(delete_staff("99", &removed, nullptr));
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(read_file(kRegisterFile), bytes_of(records));
  EXPECT_FALSE(file_exists(kScratchFile));
  // An empty register stays empty.
  write_register({});
  ASSERT_TRUE(delete_staff("1", &removed, nullptr));
  // An empty register is still a file after the delete, unlike a missing one, which the delete
  // does not create.
  EXPECT_TRUE(file_exists(kRegisterFile));
  EXPECT_EQ(read_file(kRegisterFile), "");
}

// The new content is built in the scratch file and takes the register's name only by the rename,
// so a failure at any of these steps must leave the old bytes in place and no scratch file behind.
TEST_F(RegisterFile, AFailingStepOfTheDeleteLeavesTheOldRegisterWhole) {
  const std::vector<logging> records = {record("1", "A"), record("2", "B")};
  struct Case {
    files::Step step;
    int err;
  } cases[] = {{files::Step::write, ENOSPC}, {files::Step::sync, EIO},
               {files::Step::close, EIO},    {files::Step::rename, EACCES}};
  for (const Case& c : cases) {
    write_register(records);
    files::fail_next(c.step, c.err);
    int removed = -1;
    std::string why;
    EXPECT_FALSE(delete_staff("1", &removed, &why)) << static_cast<int>(c.step);
    EXPECT_NE(why.find(std::strerror(c.err)), std::string::npos) << why;
    EXPECT_EQ(read_file(kRegisterFile), bytes_of(records));
    EXPECT_FALSE(file_exists(kScratchFile));
    // Keeps a fault that was not used up from reaching the next case.
    files::clear_faults();
  }
}

TEST_F(RegisterFile, AFailedAppendIsReportedAndLeavesNoPieceOfTheRecord) {
  write_register({record("1", "A")});
  struct Case {
    files::Step step;
    int err;
    std::size_t written_first;
  } cases[] = {{files::Step::write, ENOSPC, 0},
               {files::Step::write, ENOSPC, 14},  // a disk that fills part way through
               {files::Step::sync, EIO, 0}};
  // The register is not rewritten between cases, so a piece left by one would also upset the next.
  // With 14 bytes written first the file has grown from 26 to 40 and must be cut back; after the
  // failed sync a whole record has to be taken out again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written_first);
    files::fail_next(c.step, c.err, c.written_first);
    std::string why;
    // Starts as the opposite of the expected answer, so the append has to set it.
    bool damaged = true;
    EXPECT_FALSE(append_record(record("2", "B"), &why, &damaged));
    EXPECT_FALSE(damaged);
    EXPECT_NE(why.find(std::strerror(c.err)), std::string::npos) << why;
    EXPECT_EQ(read_file(kRegisterFile), bytes_of({record("1", "A")}));
  }
  // The next append lands on a record boundary.
  ASSERT_TRUE(append_record(record("2", "B"), nullptr));
  EXPECT_EQ(read_file(kRegisterFile), bytes_of({record("1", "A"), record("2", "B")}));
}

TEST_F(RegisterFile, ARegisterEndingInAPieceOfARecordIsNeverAppendedTo) {
  // 1 + 13 = 14 bytes follow the whole record, giving the 40 bytes and the piece of 14 named in
  // the message. Appending here would start the new record off a 26-byte boundary and misalign
  // everything after it.
  write_register({record("1", "A")}, std::string("3") + std::string(13, '\0'));
  const std::string before = read_file(kRegisterFile);
  EXPECT_TRUE(register_damaged());
  std::string why;
  bool damaged = false;
  EXPECT_FALSE(append_record(record("2", "B"), &why, &damaged));
  EXPECT_TRUE(damaged);
  EXPECT_EQ(read_file(kRegisterFile), before);
  EXPECT_EQ(register_problem(),
            "the employee register kadrun.dat is damaged: its 40 bytes end in a piece of 14 bytes, not a whole "
            "26-byte record; ADD is refused until it is mended. To mend it, keep a copy and cut it to its whole "
            "records: truncate -s 26 kadrun.dat");
  ASSERT_EQ(truncate(kRegisterFile, 26), 0);  // mended as the message says
  EXPECT_FALSE(register_damaged());
  EXPECT_EQ(register_problem(), "");
  EXPECT_TRUE(append_record(record("2", "B"), nullptr));
}

// A register that cannot be opened is never "not found": ADD would store a
// duplicate after such an answer.
TEST_F(RegisterFile, ALookupThatCannotOpenTheRegisterReportsItAsUnreadable) {
  write_register({record("1", "A")});
  logging l{};
  int k = 0;
  // Armed anew before each of the two lookups; the first passes no `why`, which must not change
  // the answer.
  files::fail_next(files::Step::open, EACCES);
  EXPECT_EQ(lookup_staff("1", &l, &k, nullptr), Lookup::unreadable);
  files::fail_next(files::Step::open, EACCES);
  std::string why;
  EXPECT_EQ(lookup_staff("1", &l, &k, &why), Lookup::unreadable);
  EXPECT_EQ(why, std::string("cannot read kadrun.dat: cannot open: ") + std::strerror(EACCES));
  std::filesystem::rename(kRegisterFile, "elsewhere.dat");
  // The target is a good register holding "1", so following the link would answer found.
  std::filesystem::create_symlink("elsewhere.dat", kRegisterFile);
  EXPECT_EQ(lookup_staff("1", &l, &k, nullptr), Lookup::unreadable) << "a link is not followed";
  // Removes the link, not its target. With the name itself gone, the answer turns from unreadable
  // to not_found.
  std::filesystem::remove(kRegisterFile);
  EXPECT_EQ(lookup_staff("1", &l, &k, nullptr), Lookup::not_found) << "no register yet";
}

TEST_F(RegisterFile, DeleteKeepsTheRegistersModeAndNeverWritesThroughAPlantedScratchLink) {
  write_register({record("1", "A"), record("2", "B")});
  write_file("precious", "keep me");
  std::filesystem::create_symlink("precious", kScratchFile);
  // 0444 shows that a register without write permission can still be replaced, since the rename
  // does not write to the old file; both modes must carry over to the new one.
  for (const mode_t mode : {0444, 0640}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(kRegisterFile, mode), 0);
    int removed = 0;
    std::string why;
    ASSERT_TRUE(delete_staff("1", &removed, &why)) << why;
    struct stat st{};
    // lstat, because stat would follow a link: had the planted link been renamed into place, only
    // this call would show it.
    ASSERT_EQ(lstat(kRegisterFile, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(kRegisterFile), bytes_of({record("2", "B")}));
    write_register({record("1", "A"), record("2", "B")});
  }
  EXPECT_EQ(read_file("precious"), "keep me");
}

TEST_F(RegisterFile, CreatingTheRegisterSyncsItsDirectoryAppendingLaterDoesNot) {
  files::record_syncs(true);
  ASSERT_TRUE(append_record(record("1", "A"), nullptr));
  EXPECT_EQ(files::recorded_syncs(), (std::vector<std::string>{"file kadrun.dat", "directory"}));
  // Switching recording on again starts an empty list, so each expectation covers one operation. A
  // new or renamed entry needs the directory synced to survive a crash; an append to an existing
  // file changes no entry.
  files::record_syncs(true);
  ASSERT_TRUE(append_record(record("2", "B"), nullptr));
  EXPECT_EQ(files::recorded_syncs(), (std::vector<std::string>{"file kadrun.dat"}));
  files::record_syncs(true);
  int removed = 0;
  ASSERT_TRUE(delete_staff("1", &removed, nullptr));
  EXPECT_EQ(files::recorded_syncs(), (std::vector<std::string>{"file temp.dat", "directory"})) << "scratch, then the rename";
  files::record_syncs(false);
}

TEST_F(RegisterFile, ReadOnlyRegisterStillServesScanAndLookup) {
  write_register({record("8", "HANA")});
  ASSERT_EQ(chmod(kRegisterFile, 0444), 0);
  logging l{};
  int k = 0;
  EXPECT_EQ(lookup_staff("8", &l, &k, nullptr), Lookup::found);
  EXPECT_EQ(scanned_stnos(), (std::vector<std::string>{"8"}));
}

// Which names are logs is the station directory's rule (its table is in
// station_dir_test.cpp); the register's form of it also takes no name at all.
TEST_F(RegisterFile, LogNamesAreTheStationDirectorysAndNoNameIsNone) {
  EXPECT_TRUE(is_plain_log_name("CLERK"));
  EXPECT_FALSE(is_plain_log_name("kadrun.dat"));
  // A null pointer must be answered with false rather than read as text.
  EXPECT_FALSE(is_plain_log_name(nullptr));
}

}  // namespace
}  // namespace testing_host

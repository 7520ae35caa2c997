// The Add/Delete panel behind the administrator password, driven by keys
// and clicks on the running station and checked on the frame's pixels and
// the register's bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files/files.h"
#include "screens/table.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

constexpr const char* kPassword = "secret";

// The register as (stno, name) texts; every field must hold its NUL.
using Entries = std::vector<std::pair<std::string, std::string>>;
Entries register_entries() {
  const std::string bytes = read_file(kRegisterFile);
  EXPECT_EQ(bytes.size() % sizeof(logging), 0u) << "whole 26-byte records only";
  Entries out;
  for (std::size_t at = 0; at + sizeof(logging) <= bytes.size(); at += sizeof(logging)) {
    const std::string stno = bytes.substr(at, 6), name = bytes.substr(at + 6, 20);
    EXPECT_NE(stno.find('\0'), std::string::npos) << "stno of record at " << at;
    EXPECT_NE(name.find('\0'), std::string::npos) << "name of record at " << at;
    out.emplace_back(stno.substr(0, stno.find('\0')), name.substr(0, name.find('\0')));
  }
  return out;
}

// The result lines: left from (20, 210), right from (334, 210) to the right
// area's edge (a longer line runs on past it, where no clearing reaches).
int left_line(int colour) { return count_colour(20, 210, 283, 217, colour); }
int right_line(int colour) { return count_colour(334, 210, 629, 217, colour); }
std::vector<int> left_line_pixels() {
  std::vector<int> v;
  for (int y = 210; y <= 217; ++y)
    for (int x = 20; x <= 283; ++x) v.push_back(gfx::pixel(x, y));
  return v;
}
std::vector<int> right_line_pixels() {
  std::vector<int> v;
  for (int y = 210; y <= 217; ++y)
    for (int x = 334; x <= 629; ++x) v.push_back(gfx::pixel(x, y));
  return v;
}

// Top edge of the main screen's ADD/DEL button: white raised, dark grey pressed.
bool adddel_button_raised() { return gfx::pixel(470, 431) == kWhite; }
bool delete_button_raised() { return gfx::pixel(480, 79) == kWhite; }
int conform_add(int colour) { return count_colour(110, 290, 189, 297, colour); }
int conform_delete(int colour) { return count_colour(450, 240, 529, 247, colour); }

std::vector<uint8_t> work_area() {
  std::vector<uint8_t> v;
  for (int y = 41; y <= 426; ++y)
    for (int x = 4; x <= 635; ++x) v.push_back(static_cast<uint8_t>(gfx::pixel(x, y)));
  return v;
}

class AddDel : public StationTest {
 protected:
  void start_with_password(const char* password) {
    hash_ = password[0] != '\0' ? quick_password_hash(password) : "";
    ASSERT_EQ(hash_.empty(), password[0] == '\0');
    settings_.admin_hash = hash_.c_str();
    start();
  }
  void start_unlocked() {
    start_with_password(kPassword);
    host().key(kCtrlD);
    host().keys(std::string(kPassword) + "\r");
    host().settle();
    ASSERT_TRUE(panel_shown());
  }
  void restart() {
    host_.reset();
    fresh_station();
  }
  // Chooses a panel button by its key or by a click on (x, y).
  void choose(bool by_mouse, int key, int x, int y) {
    if (by_mouse) {
      host().click(x, y);
    } else {
      host().key(key);
    }
    host().settle();
  }
  void add(const std::string& name, const std::string& stno) {
    host().key(kCtrlA);
    host().keys(name + "\r" + stno + "\r");
    host().key(kCtrlO);
    host().settle();
  }
  void remove(const std::string& stno) {
    host().key(kCtrlD);
    host().keys(stno + "\r");
    host().key(kCtrlO);
    host().settle();
  }
  std::string hash_;
};

TEST_F(AddDel, AddAndDeleteByKeysOrByClicksOnTheFacesEdges) {
  for (bool by_mouse : {false, true}) {
    SCOPED_TRACE(by_mouse ? "mouse" : "keys");
    write_register({record("1", "ANNA"), record("2", "BORIS")});
    start_unlocked();

    choose(by_mouse, kCtrlA, 120, 80);  // ADD's top-left corner
    EXPECT_GT(count_colour(20, 150, 139, 157, kRed), 30) << "Employee Name :";
    EXPECT_GT(count_colour(20, 200, 139, 207, kRed), 30) << "Staff No      :";
    host().keys("CLERK\r17\r");
    host().settle();
    EXPECT_GT(conform_add(kYellow), 20) << "CONFORM!!! in yellow after an echo";
    choose(by_mouse, kCtrlO, 105, 339);  // OK's bottom-right corner
    EXPECT_GT(left_line(kLightGreen), 100);
    EXPECT_EQ(left_line(kRed), 0);
    EXPECT_EQ(register_entries(), (Entries{{"1", "ANNA"}, {"2", "BORIS"}, {"17", "CLERK"}}));

    choose(by_mouse, kCtrlD, 515, 100);  // DELETE's bottom-right corner
    EXPECT_GT(count_colour(340, 180, 435, 187, kRed), 30) << "Staff No   :";
    host().keys("1\r");
    host().settle();
    EXPECT_GT(conform_delete(kYellow), 20);
    choose(by_mouse, kCtrlO, 390, 319);  // OK's top-left corner
    EXPECT_GT(right_line(kLightGreen), 100);
    EXPECT_EQ(register_entries(), (Entries{{"2", "BORIS"}, {"17", "CLERK"}}));

    // The divider outlives both dialogs.
    EXPECT_EQ(count_colour(319, 60, 319, 370, kDarkGrey), 311);
    EXPECT_NE(px(319, 59), kDarkGrey);
    EXPECT_NE(px(319, 371), kDarkGrey);

    choose(by_mouse, kCtrlL, 349, 409);  // CLOSE's bottom-right corner
    ASSERT_FALSE(panel_shown());
    EXPECT_TRUE(adddel_button_raised());
    // The table is the one a fresh start draws from the changed register.
    const std::vector<uint8_t> after_close = work_area();
    restart();
    start();
    EXPECT_TRUE(after_close == work_area());
    EXPECT_TRUE(gfx::pixel(30, ycord[2] + 2) == 7 && gfx::pixel(30, ycord[3] + 2) != 7) << "two rows";
    restart();
  }
}

TEST_F(AddDel, CancelKeepsTheRegisterAndReportsOnItsSide) {
  write_register({record("1", "ANNA")});
  const std::string before = read_file(kRegisterFile);
  start_unlocked();
  struct Case {
    const char* what;
    bool add;
    bool by_mouse;
  } cases[] = {{"ADD, Ctrl+A", true, false},
               {"ADD, click", true, true},
               {"DELETE, Ctrl+A", false, false},
               {"DELETE, click", false, true}};
  for (const Case& c : cases) {
    host().key(c.add ? kCtrlA : kCtrlD);
    host().keys(c.add ? "BOB\r5\r" : "1\r");
    host().settle();
    // The key that opened the dialog is not taken as its answer.
    EXPECT_EQ(c.add ? left_line(kRed) : right_line(kRed), 0) << c.what;
    if (c.add) {
      choose(c.by_mouse, kCtrlA, 180, 319);
      EXPECT_GT(left_line(kRed), 100) << c.what;
      EXPECT_EQ(left_line(kLightGreen), 0) << c.what;
    } else {
      choose(c.by_mouse, kCtrlA, 595, 339);
      EXPECT_GT(right_line(kRed), 100) << c.what;
      EXPECT_GT(count_colour(630, 210, 639, 217, kRed), 0) << c.what << ": runs to the screen's edge";
      EXPECT_EQ(right_line(kLightGreen), 0) << c.what;
    }
    EXPECT_EQ(read_file(kRegisterFile), before) << c.what;
    EXPECT_TRUE(panel_shown()) << c.what;
  }
}

TEST_F(AddDel, ConfirmationIgnoresEveryButtonButOkAndCancel) {
  start_unlocked();
  host().key(kCtrlA);
  host().keys("CLERK\r17\r");
  host().settle();
  host().key(kCtrlD);
  host().settle();
  host().key(kCtrlL);
  host().settle();
  host().click(140, 90);  // ADD
  host().settle();
  EXPECT_TRUE(panel_shown()) << "not closed";
  EXPECT_TRUE(delete_button_raised()) << "DELETE did not open";
  EXPECT_EQ(left_line(kRed) + left_line(kLightGreen), 0) << "neither added nor cancelled";
  EXPECT_GT(conform_add(kYellow), 20);
  EXPECT_FALSE(file_exists(kRegisterFile));
  host().key(kCtrlO);
  host().settle();
  EXPECT_EQ(register_entries(), (Entries{{"17", "CLERK"}}));
}

TEST_F(AddDel, AnAdditionThatCannotWorkIsRefusedWithItsOwnRedLine) {
  write_register({record("17", "CLERK")});
  start_unlocked();
  enum Reason { kAdded, kNoName, kNoStno, kBadStno, kTaken, kBadName };
  struct Case {
    std::string name, stno;
    Reason reason;
  } cases[] = {
      {"", "", kNoName},          {"", "5", kNoName},        {"BOB", "", kNoStno},
      {"BOB", "123456", kBadStno}, {"BOB", "12345", kBadStno}, {"BOB", "256", kBadStno},
      {"BOB", "07", kBadStno},    {"BOB", "00", kBadStno},    {"BOB", "1a", kBadStno},
      {"BOB", " 5", kBadStno},    {"BOB", "5 ", kBadStno},    {"BOB", "-1", kBadStno},
      {"BOB", "17", kTaken},      {"kadrun.dat", "5", kBadName}, {"temp.dat", "5", kBadName},
      {"a/b", "5", kBadName},     {"..", "5", kBadName},      {"BOB", "0", kAdded},
      {"EVE", "255", kAdded},     {"BOB2", "0", kTaken},      {"MAX YZ", "9", kAdded},
  };
  Entries expected = {{"17", "CLERK"}};
  std::map<Reason, std::vector<int>> line_of;
  for (const Case& c : cases) {
    const std::string what = "'" + c.name + "' / '" + c.stno + "'";
    host().key(kCtrlA);
    host().keys(c.name + "\r" + c.stno + "\r");
    host().settle();
    const bool echoed = !c.name.empty() || !c.stno.empty();
    EXPECT_GT(conform_add(echoed ? kYellow : kRed), 20) << what << ": CONFORM!!! colour";
    const std::string before = read_file(kRegisterFile);
    host().key(kCtrlO);
    host().settle();
    if (c.reason == kAdded) {
      expected.emplace_back(c.stno, c.name);
      EXPECT_GT(left_line(kLightGreen), 100) << what;
      EXPECT_EQ(register_entries(), expected) << what;
      continue;
    }
    EXPECT_EQ(read_file(kRegisterFile), before) << what;
    EXPECT_EQ(left_line(kLightGreen), 0) << what;
    EXPECT_GT(left_line(kRed), 30) << what;
    // One line, within the success line's area, and nothing else left there.
    EXPECT_EQ(count_not(10, 120, 309, 350, 0), left_line(kRed)) << what;
    const auto [seen, fresh] = line_of.emplace(c.reason, left_line_pixels());
    if (!fresh) {
      EXPECT_TRUE(seen->second == left_line_pixels()) << what << ": same reason, same line";
    }
  }
  // Each reason has a line of its own.
  for (auto a = line_of.begin(); a != line_of.end(); ++a)
    for (auto b = std::next(a); b != line_of.end(); ++b) EXPECT_FALSE(a->second == b->second) << a->first << " " << b->first;
  EXPECT_EQ(line_of.size(), 5u);
}

TEST_F(AddDel, AFailedAppendOrUnreadableRegisterWritesNothingAndClaimsNoSuccess) {
  struct Case {
    const char* what;
    bool register_is_directory;
  } cases[] = {{"write fails", false}, {"register unreadable", true}};
  std::vector<std::vector<int>> lines;
  for (const Case& c : cases) {
    if (c.register_is_directory) {
      std::filesystem::create_directory(kRegisterFile);
    } else {
      write_register({record("17", "CLERK")});
    }
    const std::string before = read_file(kRegisterFile);
    start_unlocked();
    if (!c.register_is_directory) files::fail_next(files::Step::write, ENOSPC);
    add("BOB", "5");
    EXPECT_EQ(left_line(kLightGreen), 0) << c.what;
    EXPECT_GT(left_line(kRed), 30) << c.what;
    EXPECT_EQ(read_file(kRegisterFile), before) << c.what;
    EXPECT_EQ(std::filesystem::is_directory(kRegisterFile), c.register_is_directory) << c.what;
    lines.push_back(left_line_pixels());
    restart();
    std::filesystem::remove_all(kRegisterFile);
  }
  EXPECT_FALSE(lines[0] == lines[1]) << "each failure says which it was";
}

TEST_F(AddDel, ADeleteThatRemovesNothingLeavesTheRegisterAndClaimsNoSuccess) {
  struct Case {
    const char* what;
    const char* stno;
    bool rename_fails;
  } cases[] = {
      {"unknown staff number", "99", false},
      // Cut to the record's five characters it would match 12345.
      {"longer than the buffer", "123456789012", false},
      {"rewrite fails", "17", true},
  };
  write_register({record("1", "ANNA"), record("12345", "LONG"), record("17", "CLERK")});
  const std::string before = read_file(kRegisterFile);
  start_unlocked();
  std::vector<std::vector<int>> lines;
  for (const Case& c : cases) {
    if (c.rename_fails) files::fail_next(files::Step::rename, EACCES);
    remove(c.stno);
    EXPECT_EQ(right_line(kLightGreen), 0) << c.what;
    EXPECT_GT(right_line(kRed), 30) << c.what;
    EXPECT_EQ(count_colour(630, 150, 639, 350, kRed), 0) << c.what << ": the line ends inside the right area";
    EXPECT_EQ(read_file(kRegisterFile), before) << c.what;
    EXPECT_FALSE(file_exists(kScratchFile)) << c.what;
    lines.push_back(right_line_pixels());
  }
  EXPECT_TRUE(lines[0] == lines[1]) << "no record holds either number";
  EXPECT_FALSE(lines[0] == lines[2]) << "a failed rewrite says so";
  // The register is still usable: the same delete now succeeds.
  remove("17");
  EXPECT_GT(right_line(kLightGreen), 100);
  EXPECT_EQ(register_entries(), (Entries{{"1", "ANNA"}, {"12345", "LONG"}}));
}

// The register's own faults each have their own red line, and nothing is
// written: a piece of a record at its end (a full disk cut an append short
// in an older version), or a register that cannot be opened (here a link,
// which is never followed).
TEST_F(AddDel, ADamagedOrUnopenableRegisterRefusesAddWithItsOwnLine) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* line;
  } cases[] = {
      {"piece of a record at the end",
       [] { write_register({record("17", "CLERK")}, std::string("5\0\0\0\0\0BO", 8)); },
       "Register is damaged; not added."},
      {"register is a link",
       [] {
         write_register({record("5", "BOB")});
         std::filesystem::rename(kRegisterFile, "elsewhere.dat");
         std::filesystem::create_symlink("elsewhere.dat", kRegisterFile);
       },
       "Register could not be read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const std::string before = read_file(kRegisterFile), target_before = read_file("elsewhere.dat");
    testing::internal::CaptureStderr();
    start_unlocked();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kadrun.dat"), std::string::npos) << "start-up names the register's fault: " << err;
    add("BOB", "5");
    EXPECT_EQ(left_line(kLightGreen), 0);
    const std::vector<int> shown = left_line_pixels();
    setfillstyle(0, 1);  // the line as the panel draws it
    bar(10, 120, 309, 350);
    setcolor(kRed);
    settextstyle(0, 0, 1);
    outtextxy(20, 210, c.line);
    EXPECT_TRUE(shown == left_line_pixels()) << c.line;
    EXPECT_EQ(read_file(kRegisterFile), before);
    EXPECT_EQ(read_file("elsewhere.dat"), target_before);
    restart();
    std::filesystem::remove(kRegisterFile);
    std::filesystem::remove("elsewhere.dat");
  }
}

// Whatever happens to the appends, a green line means the employee is
// registered: a frame of that staff number is then logged.
TEST_F(AddDel, AfterEveryGreenLineAFrameOfThatStaffNumberIsLogged) {
  write_register({record("17", "CLERK")});
  start_unlocked();
  struct Step {
    const char* name;
    const char* stno;
    std::function<void()> fault;
  } steps[] = {
      {"ANNA", "5", [] {}},
      {"BORIS", "6", [] { files::fail_next(files::Step::write, ENOSPC, 14); }},  // cut short
      {"CID", "7", [] {}},                                                       // lands aligned
      {"DORA", "8", [] { files::fail_next(files::Step::sync, EIO); }},
      {"BORIS", "6", [] {}},
      {"EMIL", "9", [] { files::fail_next(files::Step::write, ENOSPC, 25); }},
  };
  int greens = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.fault();
    add(step.name, step.stno);
    files::clear_faults();
    const bool green = left_line(kLightGreen) > 100;
    greens += green;
    EXPECT_EQ(read_file(kRegisterFile).size() % sizeof(logging), 0u);
    host().key(kCtrlL);  // CLOSE: back to the main loop, where frames are taken
    host().settle();
    host().line_bytes({std::stoi(step.stno), 1, 2});
    host().settle();
    const std::string log = read_file(step.name);
    EXPECT_EQ(!log.empty(), green) << "a green line exactly when the frame is logged";
    if (green) {
      EXPECT_EQ(log.substr(0, std::strlen(step.stno) + 1), std::string(step.stno) + " ");
    }
    std::filesystem::remove(step.name);
    host().key(kCtrlD);
    host().keys(std::string(kPassword) + "\r");
    host().settle();
    ASSERT_TRUE(panel_shown());
  }
  EXPECT_EQ(greens, 3) << "ANNA, CID and BORIS at the second try";
  EXPECT_EQ(register_entries(), (Entries{{"17", "CLERK"}, {"5", "ANNA"}, {"7", "CID"}, {"6", "BORIS"}}));
}

// A click nobody was listening for is never acted on later: one made while
// a blocking key read waits (a text entry, the password prompt) is
// forgotten, whatever button the pointer rests on when the read ends.
TEST_F(AddDel, AClickDuringAKeyReadIsNotActedOnWhereThePointerRestsLater) {
  write_register({record("17", "CLERK")});
  write_file("CLERK", "17 CLERK R&D 2 9:5:7|3/3/2004 ");
  const std::string before = read_file(kRegisterFile);
  struct Case {
    const char* what;
    std::function<void()> open_prompt;
    int rest_x, rest_y;  // the button the pointer then rests on
    std::string typed;
    std::function<bool()> held;  // what must still hold
  } cases[] = {
      {"VIEW's name entry, then CLOSE", [&] { start_with_password(kPassword); host().key(22); },
       319, 399, "CLERK\r", [] { return gfx::pixel(22, 52) == 7 && gfx::pixel(30, 60) == 1; }},
      {"password prompt, then EXIT", [&] { start_with_password(kPassword); host().key(kCtrlD); },
       589, 442, "wrong\r", [&] { return !host().finished() && table_header_shown(); }},
      {"DELETE's staff entry, then OK", [&] { start_unlocked(); host().key(kCtrlD); },
       412, 329, "17\r", [&] { return right_line(kLightGreen) == 0 && conform_delete(kRed) + conform_delete(kYellow) > 20; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.open_prompt();
    host().settle();
    host().click(300, 300);  // empty space
    host().settle();
    host().move(c.rest_x, c.rest_y);
    host().keys(c.typed);
    host().settle();
    EXPECT_TRUE(c.held());
    EXPECT_EQ(read_file(kRegisterFile), before);
    // The button itself still works, by a click that is listened for.
    host().click(c.rest_x, c.rest_y);
    host().settle();
    restart();
  }
}

// The other side of it: a click made just after the key that ends the
// entry, before the station has caught up, is a click on OK.
TEST_F(AddDel, AClickJustAfterTheEntryEndsIsKeptWhereItWasMade) {
  write_register({record("17", "CLERK"), record("5", "ANNA")});
  start_unlocked();
  host().key(kCtrlD);
  host().settle();
  host().keys("17\r");
  host().click(412, 329);  // OK, queued behind the keys
  host().move(100, 300);   // and the pointer moves on at once
  host().settle();
  EXPECT_GT(right_line(kLightGreen), 100);
  EXPECT_EQ(register_entries(), (Entries{{"5", "ANNA"}}));
}

TEST_F(AddDel, OnlyTheExactPasswordOpensThePanel) {
  struct Case {
    const char* what;
    const char* password;  // "": none set
    std::string typed;
    bool opens;
  } cases[] = {
      {"right", "secret", "secret", true},
      {"wrong case", "secret", "Secret", false},
      {"empty", "secret", "", false},
      {"Backspace is stored", "secret", "secreX\bt", false},
      {"nine characters", "secret123", "secret123", true},
      // Cut to nine characters it would match.
      {"more than nine", "secret123", "secret1234", false},
      {"none set, empty typed", "", "", false},
      {"none set, anything typed", "", "secret", false},
  };
  for (const Case& c : cases) {
    start_with_password(c.password);
    host().key(kCtrlD);
    host().keys(c.typed + "\r");
    host().settle();
    EXPECT_EQ(panel_shown(), c.opens) << c.what;
    if (c.opens) {
      host().key(kCtrlL);
      host().settle();
    }
    EXPECT_FALSE(panel_shown()) << c.what;
    EXPECT_TRUE(adddel_button_raised()) << c.what;
    EXPECT_TRUE(table_header_shown()) << c.what;
    EXPECT_EQ(count_colour(4, 66, 635, 426, kYellow), 0) << c.what << ": the prompt is gone";
    restart();
  }
}

}  // namespace
}  // namespace testing_host

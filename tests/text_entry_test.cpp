// The text entry field: what it delivers in `str`, what it shows and when
// it sounds the warning tone.  The field runs on the station thread with
// the scripted keyboard, on a freshly opened black surface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/panel.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

constexpr int kX = 300, kY = 200;  // where the field draws, as at the VIEW prompt

// The 8x8 cell of the field's n-th character.
int cell_count(int n, int colour) { return count_colour(kX + 8 * n, kY, kX + 8 * n + 7, kY + 7, colour); }

class TextEntry : public StationTest {
 protected:
  // Opens the surface and runs `entries` fields one after another; each
  // result is kept in `results_`.
  void run_fields(int entries) {
    host_ = std::make_unique<ScriptedHost>();
    host_->run([this, entries] {
      int gd = 0, gm = 0;
      initgraph(&gd, &gm, " ");
      for (int i = 0; i < entries; ++i) {
        getgraphtext(kX, kY);
        results_.emplace_back(entered_text());
      }
    });
  }
  std::vector<std::string> results_;
};

TEST_F(TextEntry, BackspaceOnAnEmptyFieldSoundsTheShortToneAndChangesNothing) {
  run_fields(1);
  const std::vector<uint8_t> before = snapshot();
  host().key(kBackspace);
  host().settle();
  const std::vector<Tone> tones = host().tones();
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_EQ(tones[0].hz, 1000u);
  // A short warning, not a freeze of the whole station.
  EXPECT_GE(tones[0].ms, 50u);
  EXPECT_LE(tones[0].ms, 300u);
  EXPECT_EQ(snapshot(), before);
  host().keys("a\r");
  host().settle();
  ASSERT_TRUE(host().finished());
  EXPECT_EQ(results_, std::vector<std::string>{"a"}) << "the Backspace stored nothing";
}

TEST_F(TextEntry, NineteenCharactersAreTakenAndTheTwentiethOnlyBeeps) {
  const std::string nineteen = "ABCDEFGHIJKLMNOPQRS";
  run_fields(1);
  host().keys(nineteen);
  host().settle();
  EXPECT_TRUE(host().tones().empty());
  const std::vector<uint8_t> full = snapshot();
  EXPECT_GT(cell_count(18, kYellow), 0) << "the 19th character is shown";
  host().key('T');
  host().settle();
  EXPECT_EQ(host().tones().size(), 1u);
  EXPECT_EQ(snapshot(), full);
  EXPECT_EQ(cell_count(19, kYellow), 0);
  // Backspace still works on the full field.
  host().keys("\b\r");
  host().settle();
  ASSERT_TRUE(host().finished());
  EXPECT_EQ(results_, std::vector<std::string>{nineteen.substr(0, 18)});
  EXPECT_EQ(cell_count(18, kYellow), 0);
}

TEST_F(TextEntry, BackspaceBlacksOutTheRemovedCellAndRedrawsTheRestInYellow) {
  run_fields(1);
  host().keys("WW\b");
  host().settle();
  EXPECT_EQ(count_not(kX + 8, kY, kX + 15, kY + 7, 0), 0) << "the removed cell is black";
  EXPECT_GT(cell_count(0, kYellow), 10);
  EXPECT_EQ(cell_count(0, kYellow) + cell_count(0, 0), 64) << "the kept cell holds yellow on black only";
  host().key('\r');
  host().settle();
  EXPECT_EQ(results_, std::vector<std::string>{"W"});
}

TEST_F(TextEntry, ControlCodesAreStoredAndDoNotEndTheEntry) {
  for (int code : {27, 9, 1}) {  // ESC, Tab, Ctrl+A
    results_.clear();
    run_fields(1);
    host().key(code);
    host().settle();
    EXPECT_FALSE(host().finished()) << code;
    host().keys("x\r");
    host().settle();
    ASSERT_TRUE(host().finished());
    EXPECT_EQ(results_, std::vector<std::string>{std::string(1, static_cast<char>(code)) + "x"}) << code;
    host_.reset();
    fresh_station();
  }
}

TEST_F(TextEntry, EveryEntryStartsEmptyAfterAnEarlierOne) {
  run_fields(3);
  host().keys("12\r");
  host().settle();
  host().key('\r');  // Enter at once
  host().settle();
  host().keys("a\b\r");  // everything taken back
  host().settle();
  ASSERT_TRUE(host().finished());
  EXPECT_EQ(results_, (std::vector<std::string>{"12", "", ""}));
}

}  // namespace
}  // namespace testing_host

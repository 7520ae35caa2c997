// The employee table: which rows it draws from the register, and where.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "screens/table.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

using Table = StationTest;

TEST_F(Table, RowsFollowTheRegisterWholeRecordsOnly) {
  // The two extra bytes are shorter than a record, so the register ends in a partial fourth one.
  write_register({record("1", "ANNA"), record("2", "BORIS"), record("3", "CID")}, "xx");
  start();
  for (int k = 1; k <= 3; ++k) {
    const int y = ycord[k];
    EXPECT_TRUE(row_drawn(k)) << k;
    EXPECT_GT(count_colour(7, y + 1, 59, y + 19, 0), 3) << "S.No text of row " << k;
    EXPECT_GT(count_colour(151, y + 1, 299, y + 19, 0), 10) << "name of row " << k;
    EXPECT_EQ(px(310, y + 2), 0) << "Bay cell empty after a refresh";
    EXPECT_EQ(px(300, y + 10), 15) << "border";
    EXPECT_EQ(px(610, y + 10), 7) << "marker box";
    EXPECT_GT(count_colour(607, y + 3, 630, y + 17, 0), 2) << "marker glyphs";
  }
  // Rows are 22 pixels apart: (112 - 68) / 2.
  EXPECT_EQ(ycord[1], 68);
  EXPECT_EQ(ycord[3], 112);
  EXPECT_FALSE(row_drawn(4)) << "the trailing piece is no record";
  // S.No texts 1, 2, 3 differ from one another.
  auto cell = [](int k) {
    std::vector<int> v;
    // Offsets count from the row's own top, so the same text in two rows would give equal vectors.
    for (int y = 1; y < 20; ++y)
      for (int x = 7; x < 60; ++x) v.push_back(gfx::pixel(x, ycord[k] + y));
    return v;
  };
  EXPECT_NE(cell(1), cell(2));
  EXPECT_NE(cell(2), cell(3));
}

TEST_F(Table, ARecordWithoutNulsIsDrawnWithinItsFields) {
  logging full;
  // Every byte is 'W', so no text field holds a terminator and drawing has to stop at the field's
  // size.
  std::memset(&full, 'W', sizeof full);
  write_register({full});
  start();
  EXPECT_TRUE(row_drawn(1));
  EXPECT_GT(count_colour(151, ycord[1] + 1, 299, ycord[1] + 19, 0), 10);
}

TEST_F(Table, SixteenRowsFillTheAreaAndLaterRecordsHaveNoPlace) {
  write_register(numbered(16));
  start();
  EXPECT_TRUE(row_drawn(16));
  // Row 16 starts at 68 + 15 * 22 = 398, and its lower border lies 20 pixels further down.
  EXPECT_EQ(px(30, 418), 15) << "the 16th row ends at y 418";
  // A 17th row would start at 420, inside this strip.
  EXPECT_EQ(count_not(4, 419, 635, 426, 0), 0);
  // Taken before the first host is dropped, as the reference for the 20-record run.
  const std::vector<uint8_t> sixteen = snapshot();
  host_.reset();
  fresh_station();

  write_register(numbered(20));
  start();
  EXPECT_EQ(snapshot(), sixteen) << "rows 17 and later draw nothing, not even at the top";
}

}  // namespace
}  // namespace testing_host

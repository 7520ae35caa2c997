// The example settings file the package ships: as shipped it changes
// nothing, and every setting it shows commented out is one the station
// accepts, with the value shown.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "settings/settings.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

TEST(ExampleSettings, ShowsOnlySettingsTheStationAccepts) {
  const std::string example = read_file(std::string(TESTS_SOURCE_DIR) + "/../packaging/kadrun.conf");
  ASSERT_FALSE(example.empty());
  ScratchDir dir;
  std::string error;

  write_file("kadrun.conf", example);
  station::Settings as_shipped;
  ASSERT_TRUE(station::read_settings_file("kadrun.conf", &as_shipped, &error)) << error;
  EXPECT_TRUE(as_shipped == station::Settings{}) << "every setting is commented out";

  // "#key = value" lines, uncommented.
  static const std::regex setting("^#([a-z_]+ = .*)$");
  std::istringstream lines(example);
  std::string line, uncommented;
  int shown = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, setting)) {
      uncommented += m[1].str() + "\n";
      ++shown;
    }
  }
  ASSERT_GT(shown, 0) << "the example shows settings";
  write_file("kadrun.conf", uncommented);
  station::Settings all;
  EXPECT_TRUE(station::read_settings_file("kadrun.conf", &all, &error)) << error << "\n" << uncommented;
  EXPECT_EQ(all.serial, "/dev/ttyUSB0");
}

}  // namespace
}  // namespace testing_host

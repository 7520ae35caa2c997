// The example settings file the package ships: as shipped it changes
// nothing, and every setting it shows commented out is one the station
// accepts, with the value shown.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "settings/settings.h"
#include "station/command_line.h"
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

// Every key of the settings file is shown in each place a user reads
// about settings: the station's --help, the manual page's SETTINGS section
// and the example file (which leaves out only the password hash: only
// `kadrun passwd` writes that, and no longer into kadrun.conf).
TEST(ExampleSettings, EveryKeyIsDocumentedWhereUsersLook) {
  const std::string help = station::usage_text();
  const std::string manual = read_file(std::string(TESTS_SOURCE_DIR) + "/../man/kadrun.1.scd");
  const auto settings_at = manual.find("\n# SETTINGS\n");
  ASSERT_NE(settings_at, std::string::npos);
  const std::string manual_settings = manual.substr(settings_at, manual.find("\n# ", settings_at + 1) - settings_at);
  const std::string example = read_file(std::string(TESTS_SOURCE_DIR) + "/../packaging/kadrun.conf");
  ASSERT_FALSE(station::setting_keys().empty());
  for (const std::string_view key : station::setting_keys()) {
    const std::string k(key);
    EXPECT_NE(help.find("  " + k + " = "), std::string::npos) << k << " in kadrun --help";
    EXPECT_NE(manual_settings.find("\n*" + k + "* ="), std::string::npos) << k << " in the manual's SETTINGS";
    if (k != "admin_password")
      EXPECT_NE(example.find("\n#" + k + " = "), std::string::npos) << k << " in the example kadrun.conf";
  }
}

}  // namespace
}  // namespace testing_host

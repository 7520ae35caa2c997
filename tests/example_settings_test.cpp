// The example settings file the package ships: as shipped it changes
// nothing, and every setting it shows commented out is one the station
// accepts, with the value shown.
#include <gtest/gtest.h>

#include <cctype>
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

// The manual page's entry for `key` in SETTINGS, its markup and line
// breaks taken out: "*scale* = _N_\n\tAs *--scale*, 1 to 8 ..." becomes
// "scale = n as --scale, 1 to 8 ...", in lower case.
std::string manual_entry(const std::string& settings_section, const std::string& key) {
  const auto at = settings_section.find("\n*" + key + "* =");
  if (at == std::string::npos) return "";
  const auto end = settings_section.find("\n\n", at + 1);
  std::string plain;
  for (char c : settings_section.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1)) {
    if (c == '*' || c == '_' || c == '\\') continue;
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && !plain.empty() && plain.back() == ' ') continue;
    plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return plain;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every key of the settings table is shown in each place a user reads
// about settings, with the table's limits and default: the station's
// --help (made from the table), the README's settings table, the manual
// page's SETTINGS section and the example file (which leaves out the keys the table shows no example for:
// the password hash, which only `kadrun passwd` writes, and no longer into
// kadrun.conf).
TEST(ExampleSettings, EveryKeyIsDocumentedWhereUsersLookWithItsLimitsAndDefault) {
  const std::string help = station::usage_text();
  const std::string manual = read_file(std::string(TESTS_SOURCE_DIR) + "/../man/kadrun.1.scd");
  const auto settings_at = manual.find("\n# SETTINGS\n");
  ASSERT_NE(settings_at, std::string::npos);
  const std::string manual_settings = manual.substr(settings_at, manual.find("\n# ", settings_at + 1) - settings_at);
  const std::string example = read_file(std::string(TESTS_SOURCE_DIR) + "/../packaging/kadrun.conf");
  const std::string readme = read_file(std::string(TESTS_SOURCE_DIR) + "/../README.md");
  const auto readme_at = readme.find("\n### Settings\n");
  ASSERT_NE(readme_at, std::string::npos);
  const std::string readme_settings = readme.substr(readme_at, readme.find("\n### ", readme_at + 1) - readme_at);
  ASSERT_FALSE(station::setting_table().empty());
  for (const station::SettingInfo& info : station::setting_table()) {
    const std::string k = info.key;
    SCOPED_TRACE(k);
    EXPECT_NE(help.find("  " + k + " = " + info.value), std::string::npos) << "in kadrun --help";
    EXPECT_NE(readme_settings.find("\n| `" + k + "` |"), std::string::npos) << "in the README's settings table";
    const std::string entry = manual_entry(manual_settings, k);
    ASSERT_FALSE(entry.empty()) << "in the manual's SETTINGS";
    const std::string limits = info.kind == station::SettingInfo::Kind::hours
                                   ? "up to " + std::to_string(info.hi)
                                   : info.kind == station::SettingInfo::Kind::number
                                         ? std::to_string(info.lo) + " to " + std::to_string(info.hi)
                                         : "";
    if (!limits.empty()) {
      EXPECT_NE(entry.find(limits), std::string::npos) << limits << " in the manual: " << entry;
    }
    if (info.fallback != nullptr) {
      EXPECT_NE(entry.find("default: " + lower(info.fallback)), std::string::npos)
          << "default " << info.fallback << " in the manual: " << entry;
    }
    if (info.example != nullptr) {
      EXPECT_NE(example.find("\n#" + k + " = " + info.example + "\n"), std::string::npos) << "in the example kadrun.conf";
    } else {
      EXPECT_EQ(example.find("\n#" + k + " = "), std::string::npos) << "shown in the example kadrun.conf";
    }
  }
}

// The table's limits and defaults are the ones the reader holds to: each
// number's limits are taken and one past them refused, and a default a
// number or switch takes as a value changes nothing when given.
TEST(ExampleSettings, TheTablesLimitsAndDefaultsAreTheReadersOwn) {
  ScratchDir dir;
  const auto read = [](const std::string& text, station::Settings* s, std::string* error) {
    write_file("kadrun.conf", text);
    return station::read_settings_file("kadrun.conf", s, error);
  };
  for (const station::SettingInfo& info : station::setting_table()) {
    const std::string k = info.key;
    SCOPED_TRACE(k);
    station::Settings s;
    std::string error;
    if (info.kind == station::SettingInfo::Kind::number || info.kind == station::SettingInfo::Kind::hours) {
      const int lo = info.kind == station::SettingInfo::Kind::hours ? 1 : info.lo;
      EXPECT_TRUE(read(k + " = " + std::to_string(lo) + "\n", &s, &error)) << error;
      EXPECT_TRUE(read(k + " = " + std::to_string(info.hi) + "\n", &s, &error)) << error;
      EXPECT_FALSE(read(k + " = " + std::to_string(info.hi + 1) + "\n", &s, &error));
      if (info.kind == station::SettingInfo::Kind::number) {
        EXPECT_FALSE(read(k + " = " + std::to_string(info.lo - 1) + "\n", &s, &error));
      }
    }
    // A text key's default says what holds without it ("a pseudo-terminal").
    if (info.fallback == nullptr || info.kind == station::SettingInfo::Kind::text) continue;
    station::Settings given;
    if (read(k + " = " + info.fallback + "\n", &given, &error)) {
      EXPECT_TRUE(given == station::Settings{}) << "the default " << info.fallback << " is not the reader's";
    }
  }
}

}  // namespace
}  // namespace testing_host

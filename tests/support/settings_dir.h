// A fresh station directory for the settings and command-line tests, with
// its settings file at hand.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "station/command_line.h"
#include "settings/settings.h"

namespace station {
// Failures show the settings field by field.
inline void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{dir '" << s.dir << "', serial '" << s.serial << "', scale " << s.scale << ", mouse " << s.mouse
      << ", admin_password '" << s.admin_password << "', frame_gap_ms " << s.frame_gap_ms << ", screenshot '"
      << s.screenshot << "', database '" << s.database << "', station_id '" << s.station_id << "'}";
}
}  // namespace station

namespace testing_host {

using station::Options;

// A fresh station directory per test, removed afterwards.
class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kadrun-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    conf_ = dir_ + "/kadrun.conf";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void write_conf(const std::string& text) {
    std::ofstream(conf_, std::ios::binary) << text;
  }
  std::string read_conf() const {
    std::ifstream in(conf_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  // Parses `args` (after the program name) with "--dir <this dir>" first.
  bool parse(std::vector<std::string> args, Options* out, std::string* error) {
    args.insert(args.begin(), {"kadrun", "--dir", dir_});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return station::parse_command_line(static_cast<int>(args.size()), argv.data(), out, error);
  }

  std::string dir_, conf_;
};

}  // namespace testing_host

// The settings file and the command line: what is accepted, what each
// mistake is reported as, which source wins, and how a setting is stored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "messages/shown_value.h"
#include "line/serial_line.h"
#include "station/command_line.h"
#include "station/settings.h"

using station::Mode;
using station::Options;
using station::Settings;

namespace station {
// Failures show the settings field by field.
void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{dir '" << s.dir << "', serial '" << s.serial << "', scale " << s.scale << ", mouse " << s.mouse
      << ", admin_password '" << s.admin_password << "', frame_gap_ms " << s.frame_gap_ms << ", screenshot '"
      << s.screenshot << "', database '" << s.database << "', station_id '" << s.station_id << "'}";
}
}  // namespace station

namespace {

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

struct FileCase {
  const char* name;
  std::string text;
  std::string error;  // after "<file>"; empty: accepted
  Settings expected;
};

Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

const std::string kHash = "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG";

std::vector<FileCase> file_cases() {
  return {
      {"empty", "", "", Settings{}},
      {"all_keys_with_comments_and_blanks",
       "# station settings\n\n  serial = /dev/ttyS0  \nscale=3\n\tmouse = off\n"
       "frame_gap_ms = 250\nadmin_password = " + kHash + "\n",
       "", with([](Settings& s) {
         s.serial = "/dev/ttyS0";
         s.scale = 3;
         s.mouse = false;
         s.frame_gap_ms = 250;
         s.admin_password = kHash;
       })},
      {"crlf_and_no_final_newline", "scale = 8\r\nmouse = NO\r\nframe_gap_ms = 60000",
       "", with([](Settings& s) {
         s.scale = 8;
         s.mouse = false;
         s.frame_gap_ms = 60000;
       })},
      {"empty_serial_means_pseudo_terminal", "serial =\n", "", Settings{}},
      {"password_of_255_bytes", "admin_password = " + std::string(255, 'h') + "\n", "",
       with([](Settings& s) { s.admin_password = std::string(255, 'h'); })},
      {"unknown_key", "scale = 2\ncolour = red\n", ":2: unknown key 'colour'", {}},
      {"duplicate_key", "scale = 2\n# again\nscale = 3\n",
       ":3: duplicate key 'scale' (already set on line 1)", {}},
      {"no_equals_sign", "\n\njust words\n", ":3: expected 'key = value', found 'just words'", {}},
      {"empty_key", " = 3\n", ":1: missing key before '='", {}},
      {"scale_zero", "scale = 0\n", ":1: bad value for 'scale': '0' (a whole number from 1 to 8)", {}},
      {"scale_nine", "scale = 9\n", ":1: bad value for 'scale': '9' (a whole number from 1 to 8)", {}},
      {"scale_trailing_text", "scale = 2x\n", ":1: bad value for 'scale': '2x' (a whole number from 1 to 8)", {}},
      {"scale_overflowing", "scale = 99999999999999999999\n",
       ":1: bad value for 'scale': '99999999999999999999' (a whole number from 1 to 8)", {}},
      {"mouse_word", "mouse = maybe\n", ":1: bad value for 'mouse': 'maybe' (on or off)", {}},
      {"gap_zero", "frame_gap_ms = 0\n",
       ":1: bad value for 'frame_gap_ms': '0' (a whole number from 1 to 60000)", {}},
      {"gap_too_long", "frame_gap_ms = 60001\n",
       ":1: bad value for 'frame_gap_ms': '60001' (a whole number from 1 to 60000)", {}},
      {"empty_password", "admin_password =\n",
       ":1: bad value for 'admin_password': '' (a password hash of 1 to 255 bytes, as 'kadrun passwd' writes it)", {}},
      {"password_too_long", "admin_password = " + std::string(256, 'h') + "\n",
       ":1: bad value for 'admin_password': '" + std::string(60, 'h') +
           "...' (a password hash of 1 to 255 bytes, as 'kadrun passwd' writes it)", {}},
      {"control_byte_shown_escaped", "serial = /dev/tty\x1b[2J\n",
       ":1: bad value for 'serial': '/dev/tty\\x1b[2J' (a device path, or nothing for a pseudo-terminal)", {}},
      {"central_database_keys", "database = service=central\nstation_id = door-1.example\n", "",
       with([](Settings& s) {
         s.database = "service=central";
         s.station_id = "door-1.example";
       })},
      {"station_id_with_blank", "station_id = door 1\n",
       ":1: bad value for 'station_id': 'door 1' (1 to 64 letters, digits, '.', '_' or '-')", {}},
      {"station_id_too_long", "station_id = " + std::string(65, 's') + "\n",
       ":1: bad value for 'station_id': '" + std::string(60, 's') + "...' (1 to 64 letters, digits, '.', '_' or '-')", {}},
      {"empty_database", "database =\n",
       ":1: bad value for 'database': '' (a libpq connection string or service=NAME, without a password)", {}},
      {"line_too_long", "scale = 2\n# " + std::string(5000, 'x') + "\n", ":2: line longer than 4096 bytes", {}},
  };
}

TEST_F(SettingsDir, SettingsFileTable) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.name);
    write_conf(c.text);
    Settings s;
    std::string error;
    const bool ok = station::read_settings_file(conf_, &s, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, conf_ + c.error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(s, c.expected);
  }
}

TEST_F(SettingsDir, MissingFileKeepsDefaultsButUnreadableFileIsAnError) {
  Settings s;
  std::string error;
  EXPECT_TRUE(station::read_settings_file(conf_, &s, &error));
  EXPECT_EQ(s.frame_gap_ms, 500);
  EXPECT_TRUE(s.mouse);

  // Something other than a regular file where the file belongs: refused at
  // once with its name; a FIFO nobody writes to must not hang the start-up.
  struct Case {
    const char* what;
    std::function<int()> plant;
    const char* says;
  } cases[] = {
      {"directory", [&] { return mkdir(conf_.c_str(), 0700); }, "is a directory, not a regular file"},
      {"FIFO", [&] { return mkfifo(conf_.c_str(), 0600); }, "is not a regular file"},
      {"symbolic link", [&] { return symlink("/etc/hostname", conf_.c_str()); }, "is a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.plant(), 0) << c.what;
    EXPECT_FALSE(station::read_settings_file(conf_, &s, &error)) << c.what;
    EXPECT_EQ(error, conf_ + ": " + c.says) << c.what;
    std::filesystem::remove(conf_);
  }
}

struct LineCase {
  const char* name;
  std::string conf;
  std::vector<std::string> args;  // after "kadrun --dir DIR"
  std::string error;              // empty: accepted
  Mode mode;
  Settings expected;
};

std::vector<LineCase> line_cases() {
  return {
      {"defaults", "", {}, "", Mode::run, Settings{}},
      {"passwd_command", "", {"passwd"}, "", Mode::passwd, Settings{}},
      {"flag_with_separate_value", "", {"--scale", "3"}, "", Mode::run,
       with([](Settings& s) { s.scale = 3; })},
      {"flag_with_equals_value", "", {"--scale=3"}, "", Mode::run,
       with([](Settings& s) { s.scale = 3; })},
      {"flags_override_the_file", "scale = 2\nmouse = on\nserial = /dev/ttyS1\nframe_gap_ms = 90\n",
       {"--scale=4", "--no-mouse", "passwd", "--serial", ""}, "", Mode::passwd,
       with([](Settings& s) {
         s.scale = 4;
         s.mouse = false;
         s.serial = "";
         s.frame_gap_ms = 90;  // no flag: the file's value stays
       })},
      {"help_ignores_a_broken_file", "colour = red\n", {"--help"}, "", Mode::help, Settings{}},
      {"version", "", {"--version"}, "", Mode::version, Settings{}},
      {"broken_file_stops_a_run", "colour = red\n", {}, ":1: unknown key 'colour'", Mode::run, {}},
      {"unknown_flag", "", {"--colour=red"}, "unknown flag '--colour' (see kadrun --help)", Mode::run, {}},
      {"unknown_short_flag", "", {"-x"}, "unknown flag '-x' (see kadrun --help)", Mode::run, {}},
      {"missing_value", "", {"--serial"}, "--serial needs a value", Mode::run, {}},
      {"bad_scale", "", {"--scale=0"}, "--scale: bad value '0' (a whole number from 1 to 8)", Mode::run, {}},
      {"value_on_a_switch", "", {"--no-mouse=yes"}, "--no-mouse takes no value", Mode::run, {}},
      {"unknown_command", "", {"run"}, "unknown command 'run' (see kadrun --help)", Mode::run, {}},
      {"extra_argument", "", {"passwd", "again"}, "unexpected argument 'again'", Mode::run, {}},
      {"empty_dir", "", {"--dir="}, "--dir: bad value '' (a directory path)", Mode::run, {}},
  };
}

TEST_F(SettingsDir, CommandLineTable) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    write_conf(c.conf);
    Options opt;
    std::string error;
    const bool ok = parse(c.args, &opt, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.error[0] == ':' ? conf_ + c.error : c.error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(opt.mode, c.mode);
    Settings expected = c.expected;
    expected.dir = dir_;
    EXPECT_EQ(opt.settings, expected);
  }
}

TEST_F(SettingsDir, DirGivenLastStillSelectsTheSettingsFile) {
  write_conf("mouse = off\nscale = 2\n");
  std::vector<std::string> args = {"kadrun", "--scale=5", "--dir=" + dir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  Options opt;
  std::string error;
  ASSERT_TRUE(station::parse_command_line(static_cast<int>(argv.size()), argv.data(), &opt, &error)) << error;
  EXPECT_FALSE(opt.settings.mouse);
  EXPECT_EQ(opt.settings.scale, 5);
}

TEST(SettingsText, HelpNamesEveryFileFlagAndKey) {
  const std::string help = station::usage_text();
  for (const char* word : {"kadrun.dat", "kadrun.conf", "attendance log", "--dir", "--serial", "--scale",
                           "--no-mouse", "--help", "--version", "passwd", "serial =", "scale =",
                           "mouse =", "admin_password =", "frame_gap_ms ="})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  EXPECT_EQ(station::version_text(), std::string("kadrun (ZAVORIN) ") + ZAVORIN_VERSION);
}

TEST_F(SettingsDir, WriteSettingReplacesTheKeyAndKeepsEverythingElse) {
  write_conf("# station 4\nscale = 2\n\nadmin_password = old\nmouse=off   # odd but kept\nadmin_password = older\n");
  ASSERT_EQ(chmod(conf_.c_str(), 0644), 0);
  std::string error;
  ASSERT_TRUE(station::write_setting(conf_, "admin_password", kHash, &error)) << error;
  EXPECT_EQ(read_conf(), "# station 4\nscale = 2\n\nadmin_password = " + kHash +
                             "\nmouse=off   # odd but kept\n");
  struct stat st{};
  ASSERT_EQ(stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"kadrun.conf"});  // no temporary file left
}

TEST_F(SettingsDir, WriteSettingCreatesAMissingFileTheReaderAccepts) {
  std::string error;
  ASSERT_TRUE(station::write_setting(conf_, "frame_gap_ms", "750", &error)) << error;
  EXPECT_EQ(read_conf(), "frame_gap_ms = 750\n");
  struct stat st{};
  ASSERT_EQ(stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Settings s;
  ASSERT_TRUE(station::read_settings_file(conf_, &s, &error)) << error;
  EXPECT_EQ(s.frame_gap_ms, 750);
}

TEST_F(SettingsDir, WriteSettingRefusesWhatTheReaderWouldRefuse) {
  write_conf("scale = 2\n");
  struct Bad {
    const char* key;
    std::string value;
    const char* error;
  };
  const Bad cases[] = {
      {"colour", "red", ": cannot set unknown key 'colour'"},
      {"scale", "12", ": cannot set bad value for 'scale': '12' (a whole number from 1 to 8)"},
      {"admin_password", "two\nlines", ": cannot set bad value for 'admin_password': 'two\\x0alines'"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.key);
    std::string error;
    EXPECT_FALSE(station::write_setting(conf_, c.key, c.value, &error));
    EXPECT_EQ(error.rfind(conf_ + c.error, 0), 0u) << error;
    EXPECT_EQ(read_conf(), "scale = 2\n");
  }
}

}  // namespace

namespace {

// A value of any length is shown cut in a message, marked as cut, so that
// the message still says what is wrong in a line or two.
TEST_F(SettingsDir, AHugeDirectoryOrDeviceIsShownCutInMessages) {
  const std::string huge(131'000, 'd');
  Options opt;
  std::string error;
  ASSERT_FALSE(parse({"--dir", huge}, &opt, &error));
  EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
  EXPECT_EQ(error.rfind(huge.substr(0, 200) + "...(cut; ", 0), 0u) << error.substr(0, 400);
  EXPECT_NE(error.find(" characters in all): cannot open: File name too long"), std::string::npos) << error.substr(0, 400);

  serial::SerialLine line;
  std::string reason;
  ASSERT_FALSE(line.open("/dev/" + huge, &reason));
  EXPECT_LT(reason.size(), 400u) << reason.substr(0, 400);
  EXPECT_NE(reason.find("...(cut; 131005 characters in all)"), std::string::npos) << reason.substr(0, 400);
  EXPECT_EQ(messages::shown("/dev/ttyUSB0"), "/dev/ttyUSB0") << "a usual value is shown whole";
}

// The program says each problem once, with its own prefix, on stderr.
TEST(StationProgram, ReportsABadCommandLineOnceWithItsPrefix) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--colour=red", "kadrun: unknown flag '--colour' (see kadrun --help)\n"},
      {"--dir /nonexistent/station", "kadrun: cannot work in station directory '/nonexistent/station' (--dir): "
                                     "No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string cmd = std::string(KADRUN_BINARY) + " " + c.args + " 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(said, c.message);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace

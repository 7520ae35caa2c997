// The settings file: what is accepted, what each mistake is reported as,
// and how a setting is stored.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/settings_dir.h"
#include "settings/settings.h"

using station::Settings;

namespace {

using SettingsFile = testing_host::SettingsDir;

// One file text and its outcome. When error is set, expected is not looked at, so those rows leave
// it at the defaults.
struct FileCase {
  const char* name;
  std::string text;
  std::string error;  // after "<file>"; empty: accepted
  Settings expected;
};

// Starts from the defaults, so a row names only the fields its file changes. The parameter is a
// plain function pointer: a lambda passed here cannot capture, but it can use kHash, which is a
// namespace constant.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

// The value contains '$', ',', '+' and further '=' signs, so the tests that use it show that such
// characters pass through reading and writing unchanged.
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
      {"totals_keys_in_minutes",
       "overtime_day_hours = 7.75\novertime_week_hours = 37:30\nbreak_after_hours = 6\nbreak_minutes = 30\n", "",
       with([](Settings& s) {
         s.overtime_day_minutes = 7 * 60 + 45;
         s.overtime_week_minutes = 37 * 60 + 30;
         s.break_after_minutes = 360;
         s.break_minutes = 30;
       })},
      {"week_hours_at_their_limit", "overtime_week_hours = 168.0\n", "",
       with([](Settings& s) { s.overtime_week_minutes = 168 * 60; })},
      {"day_hours_not_whole_minutes", "overtime_day_hours = 7.33\n",
       ":1: bad value for 'overtime_day_hours': '7.33' (hours up to 24 in whole minutes, such as 8, 7.5 or 7:45)", {}},
      {"day_hours_zero", "overtime_day_hours = 0\n",
       ":1: bad value for 'overtime_day_hours': '0' (hours up to 24 in whole minutes, such as 8, 7.5 or 7:45)", {}},
      {"day_hours_past_a_day", "overtime_day_hours = 24:01\n",
       ":1: bad value for 'overtime_day_hours': '24:01' (hours up to 24 in whole minutes, such as 8, 7.5 or 7:45)", {}},
      {"break_after_minutes_past_59", "break_after_hours = 5:60\n",
       ":1: bad value for 'break_after_hours': '5:60' (hours up to 24 in whole minutes, such as 6 or 5.5)", {}},
      {"week_hours_negative", "overtime_week_hours = -40\n",
       ":1: bad value for 'overtime_week_hours': '-40' (hours up to 168 in whole minutes, such as 40 or 37.5)", {}},
      {"break_minutes_zero", "break_minutes = 0\n",
       ":1: bad value for 'break_minutes': '0' (a whole number of minutes from 1 to 240)", {}},
      {"line_too_long", "scale = 2\n# " + std::string(5000, 'x') + "\n", ":2: line longer than 4096 bytes", {}},
  };
}

TEST_F(SettingsFile, Table) {
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.name);
    write_conf(c.text);
    // Fresh settings for each row, so that nothing read from one file can satisfy the next.
    Settings s;
    std::string error;
    const bool ok = station::read_settings_file(conf_, &s, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      // The whole message is compared, with the file's path in front, so any change of wording in
      // the reader has to be made in the table too.
      EXPECT_EQ(error, conf_ + c.error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(s, c.expected);
  }
}

// A Unix socket bound at `path` (left behind when its descriptor closes).
static int bind_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  close(fd);
  return bound;
}

TEST_F(SettingsFile, MissingFileKeepsDefaultsButUnreadableFileIsAnError) {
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
      {"socket", [&] { return bind_socket(conf_); }, "is not a regular file"},
      {"symbolic link", [&] { return symlink("/etc/hostname", conf_.c_str()); }, "is a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.plant(), 0) << c.what;
    EXPECT_FALSE(station::read_settings_file(conf_, &s, &error)) << c.what;
    EXPECT_EQ(error, conf_ + ": " + c.says) << c.what;
    std::filesystem::remove(conf_);
  }
}

TEST_F(SettingsFile, WriteSettingReplacesTheKeyAndKeepsEverythingElse) {
  // The key stands here twice: the first line is replaced where it is and the later one
  // disappears, while the comment, the blank line and the odd spacing stay byte for byte.
  write_conf("# station 4\nscale = 2\n\nadmin_password = old\nmouse=off   # odd but kept\nadmin_password = older\n");
  // Others may read the file at first, so the 0600 found afterwards must come from the rewrite and
  // not from the old mode.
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

TEST_F(SettingsFile, WriteSettingNeverWritesThroughALeftoverScratchFile) {
  // An interrupted rewrite may leave the scratch file behind, or someone may
  // plant a link under its name: the hash must not land at the link's target.
  const std::string outside = dir_ + "/../outside-" + std::to_string(getpid());
  { std::ofstream(outside) << "untouched\n"; }
  // The link leads to an existing file, so a writer that simply opened the scratch name would
  // overwrite "untouched". The target lies outside dir_ and therefore does not appear in the
  // listing below.
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/kadrun.conf.new").c_str()), 0);
  std::string error;
  ASSERT_TRUE(station::write_setting(conf_, "admin_password", kHash, &error)) << error;
  EXPECT_EQ(read_conf(), "admin_password = " + kHash + "\n");
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched\n");
  EXPECT_EQ(dir_entries(), std::vector<std::string>{"kadrun.conf"});
  std::filesystem::remove(outside);
}

TEST_F(SettingsFile, WriteSettingCreatesAMissingFileTheReaderAccepts) {
  std::string error;
  const mode_t mask = umask(027);
  ASSERT_TRUE(station::write_setting(conf_, "frame_gap_ms", "750", &error)) << error;
  umask(mask);
  EXPECT_EQ(read_conf(), "frame_gap_ms = 750\n");
  struct stat st{};
  ASSERT_EQ(stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "as the umask says: the settings hold no secret";
  Settings s;
  ASSERT_TRUE(station::read_settings_file(conf_, &s, &error)) << error;
  EXPECT_EQ(s.frame_gap_ms, 750);
}

TEST_F(SettingsFile, WriteSettingRefusesWhatTheReaderWouldRefuse) {
  write_conf("scale = 2\n");
  struct Bad {
    const char* key;
    std::string value;
    const char* error;
  };
  // The last value would put a second line, "lines", into the file if it were written as it is;
  // the message shows its line break as \x0a.
  const Bad cases[] = {
      {"colour", "red", ": cannot set unknown key 'colour'"},
      {"scale", "12", ": cannot set bad value for 'scale': '12' (a whole number from 1 to 8)"},
      {"admin_password", "two\nlines", ": cannot set bad value for 'admin_password': 'two\\x0alines'"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.key);
    std::string error;
    EXPECT_FALSE(station::write_setting(conf_, c.key, c.value, &error));
    // rfind() from position 0 tests for a prefix, because the password row gives only the start of
    // its message.
    EXPECT_EQ(error.rfind(conf_ + c.error, 0), 0u) << error;
    // A refusal must leave the existing file as it was, which is checked after each case.
    EXPECT_EQ(read_conf(), "scale = 2\n");
  }
}

}  // namespace

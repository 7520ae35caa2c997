// `kadrun passwd`: the administrator password is stored only as a salted
// hash that the station's check accepts.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include "station/command_line.h"
#include "station/passwd.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

// Runs `kadrun passwd` with `input` on its standard input (not a terminal).
int run_passwd(const std::string& dir, const std::string& input) {
  // The input is printf's format as well as a quoted shell word, so it must hold no percent sign,
  // backslash or single quote. A pipeline's status is that of its last command, here kadrun's.
  const std::string cmd = "printf '" + input + "' | " + KADRUN_BINARY + " passwd --dir " + dir + " 2>/dev/null";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of the admin_password line, or "" when there is none. The first group ties the match
// to the start of a line, so "# admin_password = x" does not count.
std::string stored_hash(const std::string& conf) {
  std::smatch m;
  const std::string text = read_file(conf);
  static const std::regex line("(^|\n)admin_password = (\\S+)");
  return std::regex_search(text, m, line) ? m[2].str() : "";
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The password the station would check, as its command line reads the
// station directory.
std::string hash_the_station_reads(const std::string& dir) {
  std::string d = dir;
  char kadrun[] = "kadrun", flag[] = "--dir";
  char* argv[] = {kadrun, flag, d.data(), nullptr};
  station::Options options;
  std::string error;
  EXPECT_TRUE(station::parse_command_line(3, argv, &options, &error)) << error;
  return options.settings.admin_password;
}

// The hash goes to a file of its own, its owner's only; the settings
// keep their other lines and stay as readable as the umask makes them.
TEST(PasswdCommand, StoresAVerifiableHashInAFileReadableByItsOwnerOnly) {
  ScratchDir dir;
  write_file("kadrun.conf", "# station settings\nscale = 1\n");
  ASSERT_EQ(chmod("kadrun.conf", 0644), 0);
  ASSERT_EQ(run_passwd(dir.path(), "tin9Can\n"), 0);
  EXPECT_EQ(read_file("kadrun.conf"), "# station settings\nscale = 1\n") << "the settings are not touched";
  EXPECT_EQ(mode_of("kadrun.conf"), 0644u);
  const std::string stored = read_file("kadrun.passwd");
  EXPECT_EQ(stored.find("tin9Can"), std::string::npos) << "never stored in the clear";
  ASSERT_EQ(stored.back(), '\n');
  const std::string hash = stored.substr(0, stored.size() - 1);
  ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << stored;
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(hash.c_str(), "tin9Can", 7), 0);
  EXPECT_NE(crypto_pwhash_str_verify(hash.c_str(), "tin9can", 7), 0);
  EXPECT_EQ(mode_of("kadrun.passwd"), 0600u);
  EXPECT_EQ(hash_the_station_reads(dir.path()), hash);
  // A second password replaces the first.
  ASSERT_EQ(run_passwd(dir.path(), "other\n"), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(hash_the_station_reads(dir.path()).c_str(), "other", 5), 0);
}

// A settings file of an older station, mode 0600 with admin_password in
// it, keeps working; the next `kadrun passwd` moves the hash out and
// leaves the settings readable as the umask says.
TEST(PasswdCommand, AnOlderStationsHashInTheSettingsWorksAndIsMovedByTheNextPasswd) {
  ScratchDir dir;
  const std::string old_hash = quick_password_hash("tin9Can");
  write_file("kadrun.conf", "scale = 1\nadmin_password = " + old_hash + "\nmouse = off\n");
  ASSERT_EQ(chmod("kadrun.conf", 0600), 0);
  EXPECT_EQ(hash_the_station_reads(dir.path()), old_hash);

  const mode_t mask = umask(022);
  const int status = run_passwd(dir.path(), "other\n");
  umask(mask);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read_file("kadrun.conf"), "scale = 1\nmouse = off\n");
  EXPECT_EQ(stored_hash("kadrun.conf"), "");
  EXPECT_EQ(mode_of("kadrun.conf"), 0644u);
  EXPECT_EQ(mode_of("kadrun.passwd"), 0600u);
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(hash_the_station_reads(dir.path()).c_str(), "other", 5), 0);
}

// A password file that holds no hash stops the station with a message
// naming it; `kadrun passwd` mends it.
TEST(PasswdCommand, ADamagedPasswordFileIsNamedAndMendedByPasswd) {
  ScratchDir dir;
  write_file("kadrun.passwd", "one\ntwo\n");
  std::string d = dir.path();
  char kadrun[] = "kadrun", flag[] = "--dir";
  char* argv[] = {kadrun, flag, d.data(), nullptr};
  station::Options options;
  std::string error;
  EXPECT_FALSE(station::parse_command_line(3, argv, &options, &error));
  EXPECT_NE(error.find(dir.path() + "/kadrun.passwd: not a password hash"), std::string::npos) << error;
  ASSERT_EQ(run_passwd(dir.path(), "tin9Can\n"), 0);
  EXPECT_NE(hash_the_station_reads(dir.path()), "");
}

TEST(PasswdCommand, RefusesWhatThePromptCouldNeverMatchAndChangesNothing) {
  struct Case {
    const char* input;
    const char* why;
  } cases[] = {
      {"", "end of input"},
      {"\n", "empty"},
      {"abcdefghij\n", "longer than 9"},
      {"tab\there\n", "printable"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    write_file("kadrun.conf", "scale = 2\n");
    EXPECT_EQ(run_passwd(dir.path(), c.input), 2) << c.why;
    EXPECT_EQ(read_file("kadrun.conf"), "scale = 2\n") << c.why;
    EXPECT_FALSE(file_exists("kadrun.passwd")) << c.why;
  }
  EXPECT_EQ(password_problem("123456789"), "");
}

}  // namespace
}  // namespace testing_host

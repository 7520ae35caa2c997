// `kadrun passwd`: the administrator password is stored only as a salted
// hash that the station's check accepts.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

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

TEST(PasswdCommand, StoresAVerifiableHashReadableByItsOwnerOnly) {
  ScratchDir dir;
  write_file("kadrun.conf", "# station settings\nscale = 1\n");
  ASSERT_EQ(run_passwd(dir.path(), "tin9Can\n"), 0);
  const std::string conf = read_file("kadrun.conf");
  EXPECT_EQ(conf.find("tin9Can"), std::string::npos) << "never stored in the clear";
  EXPECT_NE(conf.find("scale = 1"), std::string::npos) << "other settings kept";
  const std::string hash = stored_hash("kadrun.conf");
  // rfind with position 0 tests for a prefix: the string must begin with the argon2id tag that
  // libsodium's verifier reads.
  ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << conf;
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  // The length 7 leaves out the newline that was piped in, so this passes only if the newline was
  // not hashed. The next check shows that case matters.
  EXPECT_EQ(crypto_pwhash_str_verify(hash.c_str(), "tin9Can", 7), 0);
  EXPECT_NE(crypto_pwhash_str_verify(hash.c_str(), "tin9can", 7), 0);
  struct stat st{};
  ASSERT_EQ(stat("kadrun.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second password replaces the first.
  ASSERT_EQ(run_passwd(dir.path(), "other\n"), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(stored_hash("kadrun.conf").c_str(), "other", 5), 0);
}

// Status 2 marks a refused password, and the settings must stay byte for byte as they were. Ten
// characters are refused here, while the last line shows that nine are still accepted.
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
  }
  EXPECT_EQ(password_problem("123456789"), "");
}

}  // namespace
}  // namespace testing_host

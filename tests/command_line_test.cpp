// The command line: which source wins, what each mistake is reported as,
// and how the program says it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "line/serial_line.h"
#include "messages/shown_value.h"
#include "stationdir/exit_status.h"
#include "support/settings_dir.h"
#include "version/version.h"

namespace testing_host {
namespace {

using station::Mode;
using station::Options;
using station::Settings;

using CommandLine = SettingsDir;

// Starts from a default Settings and applies one change, so a table row names just the fields that
// differ from the defaults. The parameter is a plain function pointer, so the lambdas passed in
// cannot capture anything, such as the fixture's directory.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

// One row of the table. An error that begins with ':' is the part after the settings file's path,
// which the table cannot know. In a row with an error, mode and expected are placeholders that are
// not compared.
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
         // Each of the three flags beats a file line that says otherwise: 4 over 2, --no-mouse
         // over on, and an empty --serial over /dev/ttyS1. The empty argument counts as a value
         // given, not as a missing one, and --serial is still read after the command word passwd.
         s.scale = 4;
         s.mouse = false;
         s.serial = "";
         s.frame_gap_ms = 90;  // no flag: the file's value stays
       })},
      {"fullscreen_from_the_file", "fullscreen = on\n", {}, "", Mode::run,
       with([](Settings& s) { s.fullscreen = true; })},
      {"fullscreen_flag", "fullscreen = off\n", {"--fullscreen"}, "", Mode::run,
       with([](Settings& s) { s.fullscreen = true; })},
      {"help_ignores_a_broken_file", "colour = red\n", {"--help"}, "", Mode::help, Settings{}},
      {"version", "", {"--version"}, "", Mode::version, Settings{}},
      {"broken_file_stops_a_run", "colour = red\n", {}, ":1: unknown key 'colour'", Mode::run, {}},
      {"unknown_flag", "", {"--colour=red"}, "unknown flag --colour (see kadrun --help)", Mode::run, {}},
      {"unknown_short_flag", "", {"-x"}, "unknown flag -x (see kadrun --help)", Mode::run, {}},
      {"missing_value", "", {"--serial"}, "--serial needs a value (see kadrun --help)", Mode::run, {}},
      {"bad_scale", "", {"--scale=0"}, "--scale: bad value '0' (a whole number from 1 to 8)", Mode::run, {}},
      {"value_on_a_switch", "", {"--no-mouse=yes"}, "--no-mouse takes no value (see kadrun --help)", Mode::run, {}},
      {"value_on_fullscreen", "", {"--fullscreen=off"}, "--fullscreen takes no value (see kadrun --help)", Mode::run, {}},
      {"bad_fullscreen_setting", "fullscreen = big\n", {}, ":1: bad value for 'fullscreen': 'big' (on or off)", Mode::run, {}},
      {"unknown_command", "", {"run"}, "unknown command 'run' (see kadrun --help)", Mode::run, {}},
      {"extra_argument", "", {"passwd", "again"}, "unexpected argument 'again' (see kadrun --help)", Mode::run, {}},
      {"empty_dir", "", {"--dir="}, "--dir: bad value '' (a directory path)", Mode::run, {}},
  };
}

TEST_F(CommandLine, Table) {
  for (const LineCase& c : line_cases()) {
    SCOPED_TRACE(c.name);
    // One fixture serves all rows, so this is called even for empty text; otherwise a row could
    // read the keys of the row before it.
    write_conf(c.conf);
    Options opt;
    std::string error;
    const bool ok = parse(c.args, &opt, &error);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      // For example ":1: unknown key 'colour'" is compared as the path in conf_ followed by that
      // text, while a flag's error is compared as it stands.
      EXPECT_EQ(error, c.error[0] == ':' ? conf_ + c.error : c.error);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(opt.mode, c.mode);
    Settings expected = c.expected;
    // The directory is known only while the fixture exists, so it is filled in here, just before
    // the settings are compared as a whole.
    expected.dir = dir_;
    EXPECT_EQ(opt.settings, expected);
  }
}

TEST_F(CommandLine, DirGivenLastStillSelectsTheSettingsFile) {
  // No flag touches the mouse, so mouse being off proves that this file was read. Scale is set in
  // both places, so 5 proves that the flag still wins although --dir, which leads to the file,
  // comes after it.
  write_conf("mouse = off\nscale = 2\n");
  std::vector<std::string> args = {"kadrun", "--scale=5", "--dir=" + dir_};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay alive and unchanged until the
  // parse is over.
  for (auto& a : args) argv.push_back(a.data());
  Options opt;
  std::string error;
  ASSERT_TRUE(station::parse_command_line(static_cast<int>(argv.size()), argv.data(), &opt, &error)) << error;
  EXPECT_FALSE(opt.settings.mouse);
  EXPECT_EQ(opt.settings.scale, 5);
}

TEST_F(CommandLine, HelpNamesEveryFileFlagAndKey) {
  const std::string help = station::usage_text();
  // The words ending in " =" look for the settings keys: "serial =" is not satisfied by the flag
  // --serial alone.
  for (const char* word : {"kadrun.dat", "kadrun.conf", "attendance log", "--dir", "--serial", "--scale",
                           "--no-mouse", "--fullscreen", "--help", "--version", "passwd", "serial =", "scale =",
                           "mouse =", "fullscreen =", "admin_password =", "frame_gap_ms ="})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  EXPECT_EQ(station::version_text(), std::string("kadrun (ZAVORIN) ") + ZAVORIN_VERSION);
}

// CLI11's parse errors, in the words every program's messages use.
TEST(CommandLineReason, SaysCli11ErrorsInOurWords) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"--dir"}, "--dir needs a value"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--dir", "a", "--dir", "b"}, "--dir is given twice"},
  };
  for (const Case& c : cases) {
    std::string dir;
    bool quiet = false;
    CLI::App app{"", "program"};
    // A CLI11 option with a single value refuses a second one by default, which is what makes the
    // repeated --dir an error.
    app.add_option("--dir", dir);
    // Without this CLI11 would accept "--quiet=yes" as setting the flag, nothing would be thrown
    // and the reason would stay empty.
    app.add_flag("--quiet", quiet)->disable_flag_override();
    // CLI11 takes a vector of arguments from its back, so they go in last first: --dir a --dir b
    // is passed as b, --dir, a, --dir.
    std::vector<std::string> reversed(c.args.rbegin(), c.args.rend());
    std::string reason;
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      reason = command_line::reason(e);
    }
    EXPECT_EQ(reason, c.reason) << c.args.front();
  }
  // The value after '=' is dropped, and the hint about --help is not part of this text. A word
  // without a leading dash is reported as an argument instead of a flag.
  EXPECT_EQ(command_line::unknown("--colour=red"), "unknown flag --colour");
  EXPECT_EQ(command_line::unknown("again"), "unexpected argument 'again'");
}

// A value of any length is shown cut in a message, marked as cut, so that
// the message still says what is wrong in a line or two.
TEST_F(CommandLine, AHugeDirectoryOrDeviceIsShownCutInMessages) {
  const std::string huge(131'000, 'd');
  Options opt;
  std::string error;
  ASSERT_FALSE(parse({"--dir", huge}, &opt, &error));
  EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
  // rfind with position 0 matches only at the very start, so the message has to open with the
  // first 200 characters of the value and then the mark.
  EXPECT_EQ(error.rfind(huge.substr(0, 200) + "...(cut; ", 0), 0u) << error.substr(0, 400);
  EXPECT_NE(error.find(" characters in all): cannot open: File name too long"), std::string::npos) << error.substr(0, 400);

  serial::SerialLine line;
  std::string reason;
  ASSERT_FALSE(line.open("/dev/" + huge, &reason));
  EXPECT_LT(reason.size(), 400u) << reason.substr(0, 400);
  // The count covers the whole value: 5 characters of "/dev/" and 131000 more make 131005.
  EXPECT_NE(reason.find("...(cut; 131005 characters in all)"), std::string::npos) << reason.substr(0, 400);
  EXPECT_EQ(messages::shown("/dev/ttyUSB0"), "/dev/ttyUSB0") << "a usual value is shown whole";
}

// What `kadrun ARGS` (a shell's words) says on standard error, and its exit
// status (-1: it did not exit).
struct Said {
  std::string err;
  int status = -1;
};
// The words pass through a shell, so args may hold redirections such as "</dev/null". If popen
// fails, status stays -1 and a caller expecting 2 fails.
Said said_by_kadrun(const std::string& args) {
  Said said;
  // The order matters: standard error is first pointed at the pipe, then standard output alone is
  // discarded. The other way round both would be lost.
  const std::string cmd = std::string(KADRUN_BINARY) + " " + args + " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return said;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) said.err.append(buf, n);
  // Called after the pipe has been read to its end; it waits for the shell and returns a wait
  // status, which still has to be decoded.
  const int status = pclose(p);
  if (WIFEXITED(status)) said.status = WEXITSTATUS(status);
  return said;
}

// The program says each problem once, with its own prefix, on stderr.
TEST_F(CommandLine, ReportsABadCommandLineOnceWithItsPrefix) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--colour=red", "kadrun: unknown flag --colour (see kadrun --help)\n"},
      {"--dir /nonexistent/station", "kadrun: cannot work in station directory '/nonexistent/station' (--dir): "
                                     "No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Said said = said_by_kadrun(c.args);
    // The whole text is compared, so a message printed twice fails as well.
    EXPECT_EQ(said.err, c.message);
    EXPECT_EQ(said.status, 2);
  }
}

// Every program, the benchmarks too, says a flag it does not take in the one
// form, through its own prefix, and ends with the status of a bad command line.
TEST(CommandLineFailure, EveryProgramSaysAnUnknownFlagInOneFormAndEndsWithTheUsageStatus) {
  // command is what the shell runs, program the name expected in the message. They differ for
  // subcommands: "report totals" still speaks as "kadrun report".
  struct Case {
    std::string command, program;
  };
  std::vector<Case> cases = {
      {KADRUN_BINARY, "kadrun"},
      {std::string(KADRUN_BINARY) + " report", "kadrun report"},
      {std::string(KADRUN_BINARY) + " report totals", "kadrun report"},
      {std::string(KADRUN_BINARY) + " sync", "kadrun sync"},
      {KADRUN_UNIT_BINARY, "kadrun-unit"},
      {std::string(TOOLS_DIR) + "/kadrun-bench", "kadrun-bench"},
      {std::string(TOOLS_DIR) + "/kadrun-sync-bench", "kadrun-sync-bench"},
      {std::string(TOOLS_DIR) + "/kadrun-report-bench", "kadrun-report-bench"},
  };
#ifdef ZAVORIN_SERVER
  cases.push_back({std::string(KADRUN_BINARY) + " web", "kadrun web"});
  cases.push_back({std::string(KADRUN_BINARY) + " web user list", "kadrun web"});
  cases.push_back({std::string(TOOLS_DIR) + "/kadrun-web-bench", "kadrun-web-bench"});
  cases.push_back({std::string(TOOLS_DIR) + "/kadrun-payroll-bench", "kadrun-payroll-bench"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Said said;
    // popen is called directly because said_by_kadrun can run only KADRUN_BINARY. With input from
    // /dev/null, a program that reads it meets the end at once instead of waiting.
    FILE* p = popen((c.command + " --colour=red </dev/null 2>&1 >/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) said.err.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(said.err, c.program + ": unknown flag --colour (see " + c.program + " --help)\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == stationdir::kExitUsage) << status;
  }
}

// Every program behind `kadrun` begins its lines with the command as it was
// typed, so that lines of several programs in one journal are told apart.
TEST(Messages, EveryProgramSpeaksAsTheCommandTyped) {
  struct Case {
    const char* args;
    const char* prefix;
  };
  std::vector<Case> cases = {
      {"--colour=red", "kadrun: "},
      {"passwd --dir / </dev/null", "kadrun passwd: "},
      {"report --colour=red", "kadrun report: "},
      {"report --from 2024-13-01", "kadrun report: "},
      {"sync --colour=red", "kadrun sync: "},
      {"sync --dir /nonexistent/station", "kadrun sync: "},
  };
#ifdef ZAVORIN_SERVER
  cases.push_back({"web --colour=red", "kadrun web: "});
  cases.push_back({"web user", "kadrun web: "});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Said run = said_by_kadrun(c.args);
    const std::string& said = run.err;
    EXPECT_EQ(run.status, 2) << said;
    // Stops the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), '\n') << said;
    std::size_t at = 0;
    // Steps from line to line: for "a\nb\n" at is 0, then 2, and at 4 no newline is left. Text
    // after the last newline would go unseen, hence the check above that the output ends with one.
    for (std::size_t end; (end = said.find('\n', at)) != std::string::npos; at = end + 1)
      EXPECT_EQ(said.compare(at, std::strlen(c.prefix), c.prefix), 0) << "a line without its prefix: " << said;
  }
}

}  // namespace
}  // namespace testing_host

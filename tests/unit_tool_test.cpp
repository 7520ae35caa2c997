// kadrun-unit, the logging-unit simulator, run as a program: its argument
// checking, and the bytes it puts on a pseudo-terminal line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "line/tty.h"

namespace {

namespace fs = std::filesystem;

// Generous bounds so that a hung program fails the test instead of hanging it.
constexpr auto kRunLimit = std::chrono::seconds(30);
constexpr int kReadLimitMs = 10'000;

// The built kadrun-unit: set by the build, by the environment, or found
// beside the test binary's directory (build/tests -> build/tools).
std::string unit_binary() {
#ifdef KADRUN_UNIT_BINARY
  return KADRUN_UNIT_BINARY;
#else
  if (const char* env = std::getenv("KADRUN_UNIT_BINARY")) return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tools" / "kadrun-unit").string();
#endif
}

struct RunResult {
  int exit_status = -1;  // -1: killed, or did not end in time
  std::string out, err;
};

RunResult run_unit(const std::vector<std::string>& args) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const std::string binary = unit_binary();
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  if (open_pipes > 0) ::kill(pid, SIGKILL);
  for (const auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && open_pipes == 0) result.exit_status = WEXITSTATUS(status);
  return result;
}

// A pseudo-terminal as the test's own line: the test reads the master; it
// holds the slave open too, as the station does, so the master never sees
// a hang-up when kadrun-unit closes its end.
class TestLine {
 public:
  TestLine() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[256] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) return;
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~TestLine() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string& path() const { return slave_path_; }

  void make_raw() { serial::set_raw_9600_8n1(slave_); }
  tcflag_t local_modes() const {
    termios tio{};
    ::tcgetattr(slave_, &tio);
    return tio.c_lflag;
  }

  // Everything on the line once `expected` bytes arrived (or the limit
  // passed), with whatever follows at once, so extra bytes show too.
  std::vector<uint8_t> read_bytes(std::size_t expected) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{master_, POLLIN, 0};
      const int wait_ms = got.size() >= expected ? 200 : 100;
      if (::poll(&pfd, 1, wait_ms) <= 0) {
        if (got.size() >= expected) break;
        continue;
      }
      uint8_t buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

class UnitTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(unit_binary())) {
#ifdef KADRUN_UNIT_BINARY
      FAIL() << "kadrun-unit not built at " << unit_binary();
#else
      GTEST_SKIP() << "kadrun-unit not found at " << unit_binary()
                   << "; build it or set KADRUN_UNIT_BINARY";
#endif
    }
    std::string templ = (fs::temp_directory_path() / "unit_tool_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void write_pty_file(const std::string& line_path) {
    std::ofstream(fs::path(dir_) / "kadrun.pty") << line_path << "\n";
  }
  std::string dir_;
};

TEST_F(UnitTool, BadCommandLinesExitTwoWithOneLineNamingTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // what the message must mention
  };
  const Case cases[] = {
      {{}, "STAFF"},
      {{"256", "1", "2"}, "STAFF"},
      {{"17", "R&D", "2"}, "BAY"},
      {{"17", "1", "-1"}, "STATUS"},
      {{"17", "1"}, "STATUS"},
      {{"17", "1", "2", "3"}, "'3'"},
      {{"--stream", "0"}, "--stream"},
      {{"--stream", "x5"}, "--stream"},
      {{"--stream", "5", "--rate", "-1"}, "--rate"},
      {{"--stream", "5", "--rate", "nan"}, "--rate"},
      {{"--stream", "5", "--staff", "300"}, "--staff"},
      {{"--stream", "5", "--status"}, "--status"},
      {{"--stream", "5", "17", "1", "2"}, "'17'"},
      {{"--bay", "1", "17", "1", "2"}, "--bay"},
      {{"--dir", ".", "--line", "/dev/null", "17", "1", "2"}, "--line"},
      {{"--baud", "9600", "17", "1", "2"}, "--baud"},
      {{"--line", "/dev/null", "17", "1", "2"}, "--line"},
      {{"--dir", "/nonexistent-station", "17", "1", "2"}, "kadrun.pty not found"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("kadrun-unit" + shown);
    const RunResult r = run_unit(c.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_EQ(r.err.rfind("kadrun-unit: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
}

// 10 and 13 would be translated by a line left in its cooked mode.
TEST_F(UnitTool, FrameSentWithLineArrivesAsExactlyItsThreeBytes) {
  TestLine line;
  ASSERT_TRUE(line.ok());
  const RunResult r = run_unit({"--line", line.path(), "10", "13", "255"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(line.read_bytes(3), (std::vector<uint8_t>{10, 13, 255}));
}

TEST_F(UnitTool, StreamKeepsGivenValuesAndCyclesTheOthers) {
  TestLine line;
  ASSERT_TRUE(line.ok());
  const RunResult r = run_unit({"--line", line.path(), "--stream", "4", "--rate", "0", "--bay", "2"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(line.read_bytes(12),
            (std::vector<uint8_t>{0, 2, 0, 1, 2, 1, 2, 2, 2, 3, 2, 3}));
}

TEST_F(UnitTool, DirFindsTheStationLineInItsPtyFile) {
  TestLine line;
  ASSERT_TRUE(line.ok());
  line.make_raw();  // as the station keeps its line
  write_pty_file(line.path());
  const RunResult r = run_unit({"--dir", dir_, "17", "1", "2"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(line.read_bytes(3), (std::vector<uint8_t>{17, 1, 2}));
}

// A pty file left by a station that died can name a terminal now in use by
// a shell: nothing may be written to it, nor its modes changed.
TEST_F(UnitTool, PtyFileNamingAnInteractiveTerminalIsRefusedUntouched) {
  TestLine line;
  ASSERT_TRUE(line.ok());
  const tcflag_t modes_before = line.local_modes();
  ASSERT_NE(modes_before & ECHO, 0u);
  write_pty_file(line.path());
  const RunResult r = run_unit({"--dir", dir_, "17", "1", "2"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("interactive terminal"), std::string::npos) << r.err;
  EXPECT_EQ(line.local_modes(), modes_before);
  EXPECT_TRUE(line.read_bytes(0).empty());
}

}  // namespace

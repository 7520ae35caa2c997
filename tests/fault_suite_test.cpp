// The fault suite: the real station binary (or the real station code on the
// scripted host, where a test must control keys) under the faults a hostile
// user or a failing machine brings: no display, a lost X server, a second
// station, planted links and FIFOs, a damaged register, a full file system,
// kill -9 in the middle of DELETE and a flood of line bytes.
//
// Each loop prints its figures ("[ figure ] ...").  The heavy loops run
// lighter under the sanitizers, whose build is several times slower.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/files.h"
#include "screens/table.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"
#include "support/station_fixture.h"
#include "support/x11_session.h"

namespace testing_host {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kPassword = "tin9Can";
constexpr int kRed = 4, kLightGreen = 10;
constexpr int kCtrlA = 1, kCtrlD = 4, kCtrlL = 12, kCtrlO = 15;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void figure(const std::string& text) {
  std::printf("[ figure ] %s\n", text.c_str());
  std::fflush(stdout);
}

std::string register_bytes(int count, int first_stno = 0) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const std::string stno = std::to_string((first_stno + i) % 100000), name = "E" + std::to_string(first_stno + i);
    const logging l = record(stno.c_str(), name.c_str());
    bytes.append(reinterpret_cast<const char*>(&l), sizeof l);
  }
  return bytes;
}

std::string bytes_of(const std::vector<logging>& records) {
  std::string bytes;
  for (const logging& l : records) bytes.append(reinterpret_cast<const char*>(&l), sizeof l);
  return bytes;
}

// The station binary with no display at all: nothing forced, nothing set.
std::vector<std::string> without_display(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER",
                                   KADRUN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// --- no display, a lost display, a second station ---------------------

TEST(FaultSuite, WithoutAUsableDisplayTheStationSaysSoAndEndsWith255) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* reason;
  } cases[] = {
      {"DISPLAY unset", {"-u", "DISPLAY"}, "DISPLAY is not set and no other video driver answered"},
      {"no X server at DISPLAY", {"DISPLAY=:59998"}, "the X server at DISPLAY=:59998 cannot be used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {KADRUN_BINARY, "--dir", dir.path()});
    const auto start = std::chrono::steady_clock::now();
    Program station(":59998", argv, dir.path() + "/stderr.txt");
    EXPECT_EQ(station.wait(20), stationdir::kExitNoDisplay);
    const std::string err = read_file(dir.path() + "/stderr.txt");
    EXPECT_NE(err.find("BGI Error: Graphics not initialized (use 'initgraph')"), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_FALSE(file_exists(dir.path() + "/kadrun.pty"));
    figure(std::string(c.what) + ": status 255 after " + std::to_string(seconds_since(start)) + " s");
  }
}

// A headless driver asked for by name is the user's choice: the station
// gets past the display and opens its line.
TEST(FaultSuite, AHeadlessDriverAskedForByNameIsUsed) {
  ScratchDir dir;
  Program station(":59998",
                  {"/usr/bin/env", "-u", "DISPLAY", "SDL_VIDEODRIVER=offscreen", KADRUN_BINARY, "--dir", dir.path()},
                  dir.path() + "/stderr.txt");
  EXPECT_TRUE(eventually([&] { return file_exists(dir.path() + "/kadrun.pty"); }, 20))
      << read_file(dir.path() + "/stderr.txt");
  kill(station.pid(), SIGTERM);
  EXPECT_EQ(station.wait(20), stationdir::kExitAfterExit);
}

TEST(FaultSuite, LosingTheXServerEndsWith255AndRemovesThePtyNote) {
  X11Session x(800, 600);
  ASSERT_TRUE(x.ok());
  ScratchDir dir;
  Program station(x.display(), {KADRUN_BINARY, "--dir", dir.path(), "--scale", "1"}, dir.path() + "/stderr.txt");
  ASSERT_TRUE(eventually([&] { return file_exists(dir.path() + "/kadrun.pty"); }, 20))
      << read_file(dir.path() + "/stderr.txt");
  ASSERT_TRUE(eventually([&] { return x.run("xdotool search --name '^ZAVORIN$' >/dev/null") == 0; }, 20));
  x.kill_server();
  EXPECT_EQ(station.wait(20), stationdir::kExitNoDisplay);
  EXPECT_NE(read_file(dir.path() + "/stderr.txt").find("kadrun: the connection to the display was lost\n"),
            std::string::npos)
      << read_file(dir.path() + "/stderr.txt");
  EXPECT_FALSE(file_exists(dir.path() + "/kadrun.pty"));
}

// The window of a station on its own X server, by the station's pid; empty
// until it is up.
std::string window_of(X11Session& x, const Program& station) {
  std::string id;
  if (x.run("xdotool search --pid " + std::to_string(station.pid()) + " --name '^ZAVORIN$' 2>/dev/null", &id) != 0)
    return "";
  return id.substr(0, id.find('\n'));
}

// The kB after `key` in /proc/PID/status; 0 when not found.
long status_kb(pid_t pid, const std::string& key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// The station's drawing needs no GPU, so it runs under an address-space
// limit far below what a GL stack takes (2.6 GB); a window too large for
// the limit is a display failure like any other: status 255 and a message,
// never a crash or EXIT's status.  The second limit is what the station
// took at scale 1 plus 32 MB, less than the 79 MB that a window at scale 8
// needs for its surface.
TEST(FaultSuite, UnderAnAddressSpaceLimitTheStationRunsOrEndsWith255) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve terabytes of address space, so no limit fits them";
  X11Session x(800, 600);
  ASSERT_TRUE(x.ok());
  auto start = [&](const ScratchDir& dir, long limit_kb, const char* scale) {
    return std::make_unique<Program>(
        x.display(),
        std::vector<std::string>{"/bin/sh", "-c", "ulimit -v " + std::to_string(limit_kb) + " && exec \"$0\" \"$@\"",
                                 KADRUN_BINARY, "--dir", dir.path(), "--scale", scale},
        dir.path() + "/stderr.txt");
  };
  long used_kb = 0;
  {
    SCOPED_TRACE("1 GB, scale 1");
    ScratchDir dir;
    auto station = start(dir, 1000000, "1");
    ASSERT_TRUE(eventually([&] { return file_exists(dir.path() + "/kadrun.pty") && !window_of(x, *station).empty(); }, 20))
        << read_file(dir.path() + "/stderr.txt");
    used_kb = status_kb(station->pid(), "VmSize");
    figure("the station at scale 1 takes " + std::to_string(used_kb) + " kB of address space, " +
           std::to_string(status_kb(station->pid(), "VmRSS")) + " kB resident");
    kill(station->pid(), SIGTERM);
    EXPECT_EQ(station->wait(20), stationdir::kExitAfterExit) << read_file(dir.path() + "/stderr.txt");
  }
  ASSERT_GT(used_kb, 0);
  {
    SCOPED_TRACE("scale 8 within 32 MB more");
    ScratchDir dir;
    auto station = start(dir, used_kb + 32 * 1024, "8");
    EXPECT_EQ(station->wait(20), stationdir::kExitNoDisplay) << read_file(dir.path() + "/stderr.txt");
    EXPECT_NE(read_file(dir.path() + "/stderr.txt").find("kadrun: display: the window cannot be drawn: "), std::string::npos)
        << read_file(dir.path() + "/stderr.txt");
    EXPECT_FALSE(file_exists(dir.path() + "/kadrun.pty"));
  }
}

// Another client destroys the station's window: the X server answers the
// station's next request for it with an error, which Xlib on its own
// would print and end with status 1.
TEST(FaultSuite, AnXErrorEndsWith255AndRemovesThePtyNote) {
  X11Session x(800, 600);
  ASSERT_TRUE(x.ok());
  ScratchDir dir;
  write_file(dir.path() + "/kadrun.dat", bytes_of({record("17", "CLERK")}));
  const std::string err_path = dir.path() + "/stderr.txt";
  Program station(x.display(), {KADRUN_BINARY, "--dir", dir.path(), "--scale", "1"}, err_path);
  std::string window;
  ASSERT_TRUE(eventually([&] { return file_exists(dir.path() + "/kadrun.pty") && !(window = window_of(x, station)).empty(); }, 20))
      << read_file(err_path);
  ASSERT_EQ(x.run("xdotool windowclose " + window), 0);
  // A frame makes the station draw its row, if nothing else touched the window.
  x.run(std::string(KADRUN_UNIT_BINARY) + " --dir " + dir.path() + " 17 1 2 >/dev/null 2>&1");
  EXPECT_EQ(station.wait(20), stationdir::kExitNoDisplay);
  const std::string err = read_file(err_path);
  EXPECT_NE(err.find("kadrun: display: X error: "), std::string::npos) << err;
  EXPECT_EQ(err.find("X Error of failed request"), std::string::npos) << "Xlib's own handler ran: " << err;
  EXPECT_FALSE(file_exists(dir.path() + "/kadrun.pty"));
}

// SIGHUP comes when the terminal the station was started from closes: it
// ends the station as SIGTERM and SIGINT do, with its pty note removed.  A
// station started with SIGHUP ignored (nohup) outlives the terminal.
TEST(FaultSuite, SighupEndsTheStationAsSigtermDoesUnlessIgnoredAtStart) {
  X11Session x(800, 600);
  ASSERT_TRUE(x.ok());
  struct Case {
    const char* what;
    int signal;
    bool ignored_at_start;
  } cases[] = {
      {"SIGHUP", SIGHUP, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGHUP, ignored at start", SIGHUP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string err_path = dir.path() + "/stderr.txt";
    std::vector<std::string> argv = {KADRUN_BINARY, "--dir", dir.path(), "--scale", "1"};
    if (c.ignored_at_start) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' HUP && exec \"$0\" \"$@\""});
    Program station(x.display(), argv, err_path);
    ASSERT_TRUE(eventually([&] { return file_exists(dir.path() + "/kadrun.pty") && !window_of(x, station).empty(); }, 20))
        << read_file(err_path);
    kill(station.pid(), c.signal);
    if (c.ignored_at_start) {
      EXPECT_EQ(station.wait(1), -1) << "still running";
      kill(station.pid(), SIGTERM);
    }
    EXPECT_EQ(station.wait(20), stationdir::kExitAfterExit) << read_file(err_path);
    EXPECT_FALSE(file_exists(dir.path() + "/kadrun.pty"));
  }
}

// The directory's lock is taken before anything else is touched, so the
// second station needs no display to be refused; kadrun passwd takes none.
TEST(FaultSuite, ASecondStationOnTheSameDirectoryIsRefusedWithStatusTwo) {
  ScratchDir dir;
  const int held = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0) << "the first station's lock";
  write_file(dir.path() + "/kadrun.pty", "/dev/pts/999\n");
  Program second(":59998", without_display({"--dir", dir.path()}), dir.path() + "/stderr.txt");
  EXPECT_EQ(second.wait(20), stationdir::kExitUsage);
  EXPECT_EQ(read_file(dir.path() + "/stderr.txt"),
            "kadrun: another station is already working in station directory '" + dir.path() + "'\n");
  EXPECT_EQ(read_file(dir.path() + "/kadrun.pty"), "/dev/pts/999\n") << "the first station's note is kept";
  const std::string passwd = "printf 'pw12345\\n' | " + std::string(KADRUN_BINARY) + " passwd --dir " + dir.path() +
                             " >/dev/null 2>&1";
  EXPECT_EQ(std::system(passwd.c_str()), 0) << "passwd works beside a running station";
  close(held);
}

// --- planted files and a damaged register --------------------------------

TEST(FaultSuite, AFifoAsTheSettingsFileStopsTheStartUpAtOnce) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir.path() + "/kadrun.conf").c_str(), 0600), 0);
  Program station(":59998", without_display({"--dir", dir.path()}), dir.path() + "/stderr.txt");
  EXPECT_EQ(station.wait(20), stationdir::kExitUsage);
  EXPECT_EQ(read_file(dir.path() + "/stderr.txt"), "kadrun: " + dir.path() + "/kadrun.conf: is not a regular file\n");
}

TEST(FaultSuite, ADamagedRegisterIsNamedAtStartUpWithHowToMendIt) {
  ScratchDir dir;
  write_file(dir.path() + "/kadrun.dat", register_bytes(3) + std::string("9\0\0\0\0\0HAL", 9));
  const std::string before = read_file(dir.path() + "/kadrun.dat");
  Program station(":59998", without_display({"--dir", dir.path()}), dir.path() + "/stderr.txt");
  EXPECT_EQ(station.wait(20), stationdir::kExitNoDisplay);
  EXPECT_NE(read_file(dir.path() + "/stderr.txt")
                .find("kadrun: the employee register kadrun.dat is damaged: its 87 bytes end in a piece of 9 bytes, "
                      "not a whole 26-byte record; ADD is refused until it is mended. To mend it, keep a copy and "
                      "cut it to its whole records: truncate -s 78 kadrun.dat\n"),
            std::string::npos)
      << read_file(dir.path() + "/stderr.txt");
  EXPECT_EQ(read_file(dir.path() + "/kadrun.dat"), before);
}

// A station window on its own X server, with the logging unit's side of the
// line at hand.
class StationWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb could not be started"; }

  // Starts the station in `dir` and waits for its window and its line.
  // What it says goes to `stderr_path` (empty: stderr.txt in `dir`).
  void start(const std::string& dir, std::string stderr_path = "") {
    dir_ = dir;
    stderr_path_ = stderr_path.empty() ? dir + "/stderr.txt" : stderr_path;
    // What an earlier station said must not be taken for this one's words.
    std::filesystem::remove(stderr_path_);
    station_ = std::make_unique<Program>(x_.display(), std::vector<std::string>{KADRUN_BINARY, "--dir", dir, "--scale", "1"},
                                         stderr_path_);
    // The station names its line once its window is up for good (SDL may
    // replace its first window while it sets up rendering), then writes
    // the note: a regular file, where a planted link may stand until then.
    const std::string said = "the logging unit's line is the pseudo-terminal ";
    std::string pty;
    ASSERT_TRUE(eventually([&] {
      const std::string err = read_file(stderr_path_);
      const auto at = err.find(said);
      if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
      pty = err.substr(at + said.size(), err.find('\n', at) - at - said.size());
      return std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/kadrun.pty")) &&
             read_file(dir + "/kadrun.pty") == pty + "\n";
    }, 20)) << read_file(stderr_path_);
    window_.clear();
    // This station's own window, not one of a station killed a moment ago.
    const std::string search = "xdotool search --pid " + std::to_string(station_->pid()) + " --name '^ZAVORIN$'";
    ASSERT_TRUE(eventually([&] { return x_.run(search, &window_) == 0; }, 20)) << read_file(stderr_path_);
    window_ = window_.substr(0, window_.find('\n'));
    x_.run("xdotool windowfocus --sync " + window_);
  }
  // Starts the station in `dir` with `extra` flags and waits for its window
  // only (a station waiting for its serial device writes no note).
  void launch(const std::string& dir, const std::vector<std::string>& extra) {
    dir_ = dir;
    stderr_path_ = dir + "/stderr.txt";
    std::filesystem::remove(stderr_path_);
    std::vector<std::string> argv{KADRUN_BINARY, "--dir", dir, "--scale", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    station_ = std::make_unique<Program>(x_.display(), argv, stderr_path_);
    const std::string search = "xdotool search --pid " + std::to_string(station_->pid()) + " --name '^ZAVORIN$'";
    window_.clear();
    ASSERT_TRUE(eventually([&] { return x_.run(search, &window_) == 0; }, 20)) << read_file(dir + "/stderr.txt");
    window_ = window_.substr(0, window_.find('\n'));
    x_.run("xdotool windowfocus --sync " + window_);
  }
  std::string said() const { return read_file(stderr_path_); }
  // The unit's end of the station's pseudo-terminal, raw.
  int open_unit() {
    std::string pty = read_file(dir_ + "/kadrun.pty");
    pty = pty.substr(0, pty.find('\n'));
    const int fd = open(pty.c_str(), O_WRONLY | O_NOCTTY);
    termios t{};
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
  }
  static void send(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the station has gone
      done += static_cast<std::size_t>(n);
    }
  }
  void keys(const std::string& xdotool_args) { x_.run("xdotool " + xdotool_args); }

  X11Session x_{800, 600};
  std::string dir_, stderr_path_, window_;
  std::unique_ptr<Program> station_;
};

TEST_F(StationWindow, PlantedLinksAndFifosAreNeitherFollowedNorWaitedOn) {
  ScratchDir dir;
  const std::string outside = dir.path() + "/outside";
  std::filesystem::create_directory(outside);
  const std::string station_dir = dir.path() + "/station";
  std::filesystem::create_directory(station_dir);
  write_file(station_dir + "/kadrun.dat", bytes_of({record("17", "CLERK"), record("5", "ANNA"), record("9", "BORIS")}));
  for (const char* name : {"pty-target", "scratch-target", "log-target"}) write_file(outside + "/" + name, "precious\n");
  std::filesystem::create_symlink(outside + "/pty-target", station_dir + "/kadrun.pty");
  std::filesystem::create_symlink(outside + "/scratch-target", station_dir + "/kadrun.pty.new");
  std::filesystem::create_symlink(outside + "/log-target", station_dir + "/BORIS");
  ASSERT_EQ(mkfifo((station_dir + "/CLERK").c_str(), 0600), 0);

  start(station_dir);
  struct stat st{};
  ASSERT_EQ(lstat((station_dir + "/kadrun.pty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the note replaced the link";
  const int unit = open_unit();
  ASSERT_GE(unit, 0);
  send(unit, {17, 1, 2, 9, 1, 2, 5, 1, 2});  // the FIFO's, the link's, then a plain log's
  EXPECT_TRUE(eventually([&] { return !read_file(station_dir + "/ANNA").empty(); }, 20))
      << "the station is not frozen by the FIFO: " << read_file(station_dir + "/stderr.txt");
  for (const char* name : {"pty-target", "scratch-target", "log-target"})
    EXPECT_EQ(read_file(outside + "/" + name), "precious\n") << name;
  const std::string err = read_file(station_dir + "/stderr.txt");
  EXPECT_NE(err.find("kadrun: attendance log 'CLERK': is not a regular file; record not stored: 17 CLERK R&D 2 "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("kadrun: attendance log 'BORIS': is a symbolic link, not a regular file; record not stored: "),
            std::string::npos)
      << err;
  close(unit);
  keys("key --clearmodifiers Escape");
  EXPECT_EQ(station_->wait(20), stationdir::kExitAfterExit);
}

// --- a full file system ----------------------------------------------------

// A register one record short of a page boundary: the next record crosses
// it, so on a full file system its first bytes fit and the rest do not.
class FullFileSystem : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    std::filesystem::create_directory("full");
    mounted_ = ::mount("tmpfs", "full", "tmpfs", 0, "size=256k") == 0;
    std::filesystem::current_path("full");
    figure(std::string("full file system: ") +
           (mounted_ ? "a 256 KiB tmpfs mounted and filled" : "mount refused, the durable-write layer's fault injection"));
    RecordProperty("full_file_system", mounted_ ? "tmpfs" : "fault injection");
  }
  void TearDown() override {
    host_.reset();
    std::filesystem::current_path("..");
    if (mounted_) ::umount2("full", MNT_DETACH);
    StationTest::TearDown();
  }
  // Fills the file system to the last byte; without a mount, makes the next
  // write store `fits` bytes and then fail as a full disk does.
  void fill(std::size_t fits) {
    if (!mounted_) {
      files::fail_next(files::Step::write, ENOSPC, fits);
      return;
    }
    const int fd = open("filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  void make_room() {
    std::filesystem::remove("filler");
    files::clear_faults();
  }
  bool mounted_ = false;
};

TEST_F(FullFileSystem, NothingIsClaimedThatIsNotStoredAndNoPieceIsLeft) {
  const std::string hash = quick_password_hash(kPassword);
  settings_.admin_hash = hash.c_str();
  write_file(kRegisterFile, register_bytes(157, 1));  // 4082 bytes: 14 left in the page
  write_file("E1", std::string(4090, 'x'));            // 6 left in the log's page
  const std::string reg_before = read_file(kRegisterFile), log_before = read_file("E1");
  start();
  host().key(kCtrlD);
  host().keys(std::string(kPassword) + "\r");
  host().settle();

  fill(14);
  host().key(kCtrlA);
  host().keys("NOVAK\r200\r");
  host().key(kCtrlO);
  host().settle();
  EXPECT_EQ(count_colour(20, 210, 283, 217, kLightGreen), 0) << "no green line on a full disk";
  EXPECT_GT(count_colour(20, 210, 283, 217, kRed), 30);
  EXPECT_EQ(read_file(kRegisterFile), reg_before) << "the piece that fitted was cut off again";
  if (!mounted_) fill(0);
  host().key(kCtrlD);
  host().keys("1\r");
  host().key(kCtrlO);
  host().settle();
  EXPECT_EQ(count_colour(334, 210, 629, 217, kLightGreen), 0) << "no green line for a delete that failed";
  EXPECT_GT(count_colour(334, 210, 629, 217, kRed), 30);
  EXPECT_EQ(read_file(kRegisterFile), reg_before);
  host().key(kCtrlL);
  host().settle();

  const std::vector<uint8_t> screen(gfx::frame(), gfx::frame() + 640 * 480);
  if (!mounted_) fill(6);
  host().line_bytes({1, 1, 2});
  host().settle();
  EXPECT_EQ(read_file("E1"), log_before) << "no piece of the record in the log";
  EXPECT_EQ(snapshot_without_notice(), screen) << "the row shows nothing that was not stored";
  EXPECT_GT(notice_pixels(), 50) << "the window says the record was not stored";

  make_room();
  host().line_bytes({1, 2, 3});
  host().settle();
  EXPECT_EQ(read_file("E1"), log_before + "1 E1 OFF 3 9:5:7|3/3/2004 ");
  host().key(kCtrlD);
  host().keys(std::string(kPassword) + "\r");
  host().key(kCtrlA);
  host().keys("NOVAK\r200\r");
  host().key(kCtrlO);
  host().settle();
  EXPECT_GT(count_colour(20, 210, 283, 217, kLightGreen), 100);
  EXPECT_EQ(read_file(kRegisterFile).size(), reg_before.size() + 26);
  host().key(kCtrlL);
  host().settle();
  host().line_bytes({200, 1, 2});
  host().settle();
  EXPECT_EQ(read_file("NOVAK"), "200 NOVAK R&D 2 9:5:7|3/3/2004 ") << "the green line's employee is registered";
}

// --- kill -9 during DELETE ---------------------------------------------------

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

TEST_F(StationWindow, KillNineDuringDeleteLeavesTheOldOrTheNewRegisterByteForByte) {
  const int kills = kSanitized ? 20 : 50;
  const int records = 50'000;
  ScratchDir dir;
  const std::string reg = dir.path() + "/kadrun.dat", scratch = dir.path() + "/temp.dat";
  write_file(dir.path() + "/kadrun.conf", "admin_password = " + quick_password_hash(kPassword) + "\n");
  // Staff number 23 is the 24th record; the rest stay.
  const std::string old_bytes = register_bytes(records);
  std::string new_bytes = old_bytes;
  for (std::size_t at = 0; at < new_bytes.size(); at += 26)
    if (std::string(new_bytes.c_str() + at) == "23") {
      new_bytes.erase(at, 26);
      break;
    }
  ASSERT_EQ(new_bytes.size(), old_bytes.size() - 26);
  // One xdotool call: the password's letters, then the DELETE dialog.
  const std::string delete_keys = "key --clearmodifiers --delay 1 ctrl+d t i n 9 C a n Return ctrl+d 2 3 Return ctrl+o";

  // Deletes to the end, to learn how long one takes here: from the keys to
  // the new register, and the rewrite itself (while the scratch file lives).
  double full_s = 1e9, rewrite_s = 1e9;
  for (int run = 0; run < 3; ++run) {
    write_file(reg, old_bytes);
    start(dir.path());
    const auto begun = std::chrono::steady_clock::now();
    keys(delete_keys);
    // Watched closely: the rewrite lasts milliseconds.
    auto scratch_seen = begun;
    bool seen = false;
    eventually(
        [&] {
          if (!seen && file_exists(scratch)) {
            seen = true;
            scratch_seen = std::chrono::steady_clock::now();
          }
          return size_of(reg) == new_bytes.size();
        },
        30, std::chrono::microseconds(200));
    ASSERT_EQ(size_of(reg), new_bytes.size());
    full_s = std::min(full_s, seconds_since(begun));
    if (seen) rewrite_s = std::min(rewrite_s, seconds_since(scratch_seen));
    EXPECT_EQ(read_file(reg), new_bytes);
    kill(station_->pid(), SIGKILL);
    station_->wait(20);
  }
  rewrite_s = std::min(rewrite_s, full_s);

  // Half the kills fall anywhere from the first key to past the end, half
  // inside the rewrite, from the moment the scratch file appears.
  // The seed is printed, and KADRUN_KILL_SEED replays it.
  const char* given_seed = std::getenv("KADRUN_KILL_SEED");
  const unsigned seed = given_seed != nullptr ? static_cast<unsigned>(std::strtoul(given_seed, nullptr, 10))
                                              : std::random_device{}();
  figure("kill loop seed " + std::to_string(seed) + " (KADRUN_KILL_SEED=" + std::to_string(seed) + " replays it)");
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> anywhere(0, full_s * 1.2), in_rewrite(0, rewrite_s);
  int old_seen = 0, new_seen = 0, scratch_left = 0;
  const auto loop_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kills; ++i) {
    write_file(reg, old_bytes);
    start(dir.path());
    keys(delete_keys);
    if (i % 2 == 1) {
      eventually([&] { return file_exists(scratch) || size_of(reg) != old_bytes.size(); }, 5,
                 std::chrono::microseconds(200));
      std::this_thread::sleep_for(std::chrono::duration<double>(in_rewrite(random)));
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(anywhere(random)));
    }
    kill(station_->pid(), SIGKILL);
    ASSERT_EQ(station_->wait(20), 128 + SIGKILL);
    scratch_left += file_exists(scratch);
    const std::string now = read_file(reg);
    if (now == old_bytes) {
      ++old_seen;
    } else if (now == new_bytes) {
      ++new_seen;
    } else {
      FAIL() << "kill " << i << ": the register is neither old nor new (" << now.size() << " bytes)";
    }
  }
  figure(std::to_string(kills) + " kill -9 during DELETE of a " + std::to_string(records) + "-record register: " +
         std::to_string(old_seen) + " old, " + std::to_string(new_seen) + " new, 0 damaged; " +
         std::to_string(scratch_left) + " cut the rewrite short (scratch file left); one delete took " +
         std::to_string(full_s) + " s from the first key, its rewrite " + std::to_string(rewrite_s) + " s; loop " +
         std::to_string(seconds_since(loop_start)) + " s");
  // The loop proves something only if kills landed inside the rewrite.
  EXPECT_GT(scratch_left, 0) << "no kill cut the rewrite short (seed " << seed << ")";
  // A scratch file left by a kill is no obstacle: the next delete succeeds.
  write_file(reg, old_bytes);
  start(dir.path());
  keys(delete_keys);
  EXPECT_TRUE(eventually([&] { return read_file(reg) == new_bytes; }, 30));
  keys("key --clearmodifiers ctrl+l Escape");
  EXPECT_EQ(station_->wait(20), stationdir::kExitAfterExit);
}

// --- a million bytes on the line ---------------------------------------------

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(StationWindow, AMillionRandomLineBytesAreAllLoggedInBoundedMemoryAndEscStillEnds) {
  const std::size_t bytes_sent = kSanitized ? 150'000 : 1'000'000;
  // Every staff number 0-255 is registered, so every frame is logged.  The
  // logs go to memory where it can: a million fsyncs on a disk take minutes.
  const std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/zavorin-flood-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  write_file(dir + "/kadrun.dat", register_bytes(256));
  std::mt19937 random(std::random_device{}());
  std::vector<uint8_t> flood(bytes_sent);
  for (uint8_t& b : flood) b = static_cast<uint8_t>(random());
  const std::size_t frames = bytes_sent / 3;
  std::vector<int> expected(256, 0);
  for (std::size_t f = 0; f < frames; ++f) ++expected[flood[3 * f]];

  start(dir);
  const int unit = open_unit();
  ASSERT_GE(unit, 0);
  const auto begun = std::chrono::steady_clock::now();
  send(unit, flood);
  auto logged = [&] {
    std::vector<int> counts(256, 0);
    for (int n = 0; n < 256; ++n) {
      const std::string log = read_file(dir + "/E" + std::to_string(n));
      counts[n] = static_cast<int>(std::count(log.begin(), log.end(), '|'));  // one per time stamp
    }
    return counts;
  };
  // A bound for a stuck station, not a speed limit: a loaded two-core
  // machine needs minutes where an idle one needs seconds.
  const double patience = 480;
  // Counted twice a second: reading every log more often would slow the
  // station it measures.
  EXPECT_TRUE(eventually([&] { return logged() == expected; }, patience, std::chrono::milliseconds(500)))
      << "every frame logged";
  const double took = seconds_since(begun);
  const long rss = peak_rss_kib(station_->pid());
  int total = 0;
  for (int c : logged()) total += c;
  figure(std::to_string(total) + " of " + std::to_string(frames) + " frames logged from " + std::to_string(bytes_sent) +
         " random bytes in " + std::to_string(took) + " s; peak RSS " + std::to_string(rss / 1024) + " MiB (logs in " +
         base + ")");
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, (kSanitized ? 1024 : 256) * 1024) << "peak RSS in KiB";

  // ESC ends the station at once in the middle of a flood.
  std::atomic<bool> stop{false};
  std::thread more([&] {
    for (int round = 0; round < 20 && !stop; ++round) send(unit, flood);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto esc = std::chrono::steady_clock::now();
  keys("key --clearmodifiers Escape");
  EXPECT_EQ(station_->wait(30), stationdir::kExitAfterExit);
  const double ended = seconds_since(esc);
  stop = true;
  close(unit);
  more.join();
  const std::string err = read_file(dir + "/stderr.txt");
  const auto said = err.find("not taken at the end");
  figure("ESC during the flood ended the station after " + std::to_string(ended) + " s; " +
         (said == std::string::npos ? std::string("no bytes were left") : err.substr(err.rfind("kadrun: ", said), said - err.rfind("kadrun: ", said) + 20)));
  std::filesystem::remove_all(dir);
}


// --- the directory and the register while the station runs ----------------

std::size_t occurrences(const std::string& text, const std::string& words) {
  std::size_t n = 0;
  for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

// The register removed, the directory renamed, then deleted and made again:
// frames of the employees the station read are stored as long as there is
// a directory to store them in, each change is told once, and a frame that
// cannot be stored is told too.
TEST_F(StationWindow, ARegisterOrDirectoryThatGoesAwayIsToldOnceAndNoFrameIsDroppedUnsaid) {
  ScratchDir scratch;
  const std::string first = scratch.path() + "/station", moved = scratch.path() + "/moved";
  std::filesystem::create_directory(first);
  write_file(first + "/kadrun.dat", bytes_of({record("17", "CLERK"), record("5", "ANNA")}));
  start(first, scratch.path() + "/stderr.txt");
  const int unit = open_unit();
  ASSERT_GE(unit, 0);
  auto records_in = [](const std::string& log) { return occurrences(read_file(log), "|"); };

  send(unit, {17, 1, 1});
  ASSERT_TRUE(eventually([&] { return records_in(first + "/CLERK") == 1; })) << said();

  std::filesystem::remove(first + "/kadrun.dat");
  send(unit, {17, 1, 2});
  EXPECT_TRUE(eventually([&] { return records_in(first + "/CLERK") == 2; }))
      << "a frame of a registered employee after the register went: " << said();
  send(unit, {5, 1, 1});
  EXPECT_TRUE(eventually([&] { return records_in(first + "/ANNA") == 1; })) << said();
  EXPECT_EQ(occurrences(said(), "kadrun: the employee register kadrun.dat was removed; frames of the 2 employees "
                                "read before are still stored"),
            1u)
      << said();

  std::filesystem::rename(first, moved);
  send(unit, {5, 1, 2});
  EXPECT_TRUE(eventually([&] { return records_in(moved + "/ANNA") == 2; }))
      << "the renamed directory is still the one written to: " << said();
  EXPECT_TRUE(eventually([&] {
    return occurrences(said(), "kadrun: station directory '" + first + "' was moved to '" + moved +
                                   "'; the station goes on working in it there\n") == 1;
  })) << said();

  std::filesystem::remove_all(moved);
  std::filesystem::create_directory(first);  // made again where it was
  send(unit, {17, 1, 3});
  EXPECT_TRUE(eventually([&] {
    return said().find("record not stored: 17 CLERK R&D 3 ") != std::string::npos;
  })) << "the frame that cannot be stored is told: " << said();
  EXPECT_EQ(occurrences(said(), "kadrun: station directory '" + first + "' was deleted: no attendance record can be "
                                "stored until the station is started again on a directory that exists\n"),
            1u)
      << said();
  EXPECT_FALSE(file_exists(first + "/CLERK")) << "the station never wrote into a directory it was not started on";
  close(unit);
  keys("key --clearmodifiers Escape");
  EXPECT_EQ(station_->wait(20), stationdir::kExitAfterExit);
}

// Frames queued while the station waits at the password prompt are stored
// before it ends, whatever ends it, and the end keeps its status.
TEST_F(StationWindow, FramesReceivedBeforeAnEndAreStoredBeforeItEnds) {
  struct Case {
    const char* what;
    std::function<void()> end;
  } cases[] = {
      {"SIGTERM", [this] { kill(station_->pid(), SIGTERM); }},
      {"SIGINT", [this] { kill(station_->pid(), SIGINT); }},
      {"SIGHUP", [this] { kill(station_->pid(), SIGHUP); }},
      // A wrong password closes the prompt; ESC then ends the station
      // before the loop has taken the queued frames.
      {"EXIT", [this] { keys("key --clearmodifiers --delay 1 x Return Escape"); }},
  };
  constexpr int kFrames = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir.path() + "/kadrun.conf", "admin_password = " + quick_password_hash(kPassword) + "\n");
    write_file(dir.path() + "/kadrun.dat", bytes_of({record("17", "CLERK")}));
    start(dir.path());
    const int unit = open_unit();
    ASSERT_GE(unit, 0);
    keys("key --clearmodifiers ctrl+d");  // the password prompt holds the command loop
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<uint8_t> frames;
    for (int i = 0; i < kFrames; ++i) frames.insert(frames.end(), {17, 1, static_cast<uint8_t>(i)});
    send(unit, frames);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all received by the line's reader
    c.end();
    EXPECT_EQ(station_->wait(20), stationdir::kExitAfterExit);
    const std::string log = read_file(dir.path() + "/CLERK");
    std::string statuses;
    for (auto at = log.find(" R&D "); at != std::string::npos; at = log.find(" R&D ", at + 1))
      statuses += log.substr(at + 5, log.find(' ', at + 5) - at - 5) + ",";
    EXPECT_EQ(statuses, "0,1,2,3,4,5,6,7,8,9,") << "every frame, in order: " << log << "\n" << said();
    EXPECT_EQ(said().find("not taken at the end"), std::string::npos) << said();
    EXPECT_FALSE(file_exists(dir.path() + "/kadrun.pty"));
    close(unit);
  }
}

// A serial adapter that is not plugged in at the start: the station draws
// its screen, says it waits, and takes frames once the device is there.  A
// path that exists and can never be a line still ends it with status 2.
TEST_F(StationWindow, ASerialDeviceMissingAtTheStartIsWaitedFor) {
  ScratchDir dir;
  write_file(dir.path() + "/kadrun.dat", bytes_of({record("17", "CLERK")}));
  const std::string device = dir.path() + "/ttyUNIT";
  launch(dir.path(), {"--serial", device});
  EXPECT_TRUE(eventually([&] {
    return said().find("kadrun: cannot open serial device '" + device +
                       "' (setting 'serial' / flag --serial): No such file or directory; waiting for it\n") !=
           std::string::npos;
  })) << said();
  EXPECT_TRUE(station_->running());

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char slave[128] = {};
  ASSERT_EQ(ptsname_r(master, slave, sizeof slave), 0);
  ASSERT_EQ(symlink(slave, device.c_str()), 0);  // plugged in
  EXPECT_TRUE(eventually([&] {
    return said().find("kadrun: serial device '" + device + "' is there now; the line is open\n") != std::string::npos;
  })) << said();
  send(master, {17, 1, 2});
  EXPECT_TRUE(eventually([&] { return read_file(dir.path() + "/CLERK").find(" R&D 2 ") != std::string::npos; }))
      << said();
  kill(station_->pid(), SIGTERM);
  EXPECT_EQ(station_->wait(20), stationdir::kExitAfterExit);
  close(master);

  ScratchDir other;
  write_file(other.path() + "/not-a-device", "");
  Program refused(x_.display(), {KADRUN_BINARY, "--dir", other.path(), "--serial", other.path() + "/not-a-device"},
                  other.path() + "/stderr.txt");
  EXPECT_EQ(refused.wait(20), stationdir::kExitUsage);
  EXPECT_NE(read_file(other.path() + "/stderr.txt")
                .find("cannot configure serial device '" + other.path() + "/not-a-device' (setting 'serial' / flag "
                      "--serial): Inappropriate ioctl for device"),
            std::string::npos)
      << read_file(other.path() + "/stderr.txt");
}

// A station directory on a read-only file system: nothing could be stored,
// so the station does not start.  One that turns read-only while the
// station runs keeps it running, and every frame not stored is told.
TEST_F(StationWindow, ADirectoryWhereNothingCanBeStoredIsRefusedAtTheStart) {
  ScratchDir dir;
  const std::string mnt = dir.path() + "/mnt";
  std::filesystem::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << "); needs root in a mount namespace";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  write_file(mnt + "/kadrun.dat", bytes_of({record("17", "CLERK")}));
  ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  Program station(x_.display(), {KADRUN_BINARY, "--dir", mnt}, dir.path() + "/stderr.txt");
  EXPECT_EQ(station.wait(20), stationdir::kExitUsage);
  EXPECT_NE(read_file(dir.path() + "/stderr.txt")
                .find("kadrun: cannot store anything in station directory '" + mnt +
                      "': cannot create a file: Read-only file system\n"),
            std::string::npos)
      << read_file(dir.path() + "/stderr.txt");

  ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  start(mnt, dir.path() + "/stderr.txt");
  const int unit = open_unit();
  ASSERT_GE(unit, 0);
  ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  send(unit, {17, 1, 2});
  EXPECT_TRUE(eventually([&] {
    return said().find("kadrun: attendance log 'CLERK': cannot open: Read-only file system; record not stored: "
                       "17 CLERK R&D 2 ") != std::string::npos;
  })) << said();
  EXPECT_TRUE(station_->running());
  close(unit);
  kill(station_->pid(), SIGTERM);
  station_->wait(20);
}

// Descriptors running out at the start: under every limit the station
// either refuses to start (status 2 naming the directory, or 255 when not
// even the display could be opened), or runs and stores frames; it never
// runs unable to store anything.
TEST_F(StationWindow, WithTooFewDescriptorsTheStationRefusesToStartOrStoresFrames) {
  // The sanitizers' own checks need descriptors too (their type checks
  // fail when none is left), so only the build users run can say.
  if (kSanitized) GTEST_SKIP() << "under a descriptor limit the sanitizers' runtime fails before the station";
  ScratchDir dir;
  write_file(dir.path() + "/kadrun.dat", bytes_of({record("17", "CLERK")}));
  const std::string err_path = dir.path() + "/../" + std::filesystem::path(dir.path()).filename().string() + ".err";
  int refused_for_the_directory = 0, lowest_running = 0;
  for (int n = 8; n <= 64 && lowest_running == 0; ++n) {
    SCOPED_TRACE("descriptor limit " + std::to_string(n));
    std::filesystem::remove(dir.path() + "/kadrun.pty");
    std::filesystem::remove(err_path);
    const std::string limit = "--nofile=" + std::to_string(n) + ":" + std::to_string(n);
    Program station(x_.display(), {"/usr/bin/prlimit", limit, KADRUN_BINARY, "--dir", dir.path(), "--scale", "1"}, err_path);
    ASSERT_TRUE(eventually([&] { return !station.running() || file_exists(dir.path() + "/kadrun.pty"); }, 20))
        << "running, but without its note: " << read_file(err_path);
    if (!station.running()) {
      const int status = station.wait(20);
      EXPECT_TRUE(status == stationdir::kExitUsage || status == stationdir::kExitNoDisplay)
          << status << ": " << read_file(err_path);
      if (read_file(err_path).find("kadrun: cannot store anything in station directory '" + dir.path() +
                                   "': cannot create a file: Too many open files\n") != std::string::npos)
        ++refused_for_the_directory;
      continue;
    }
    lowest_running = n;
    std::string pty = read_file(dir.path() + "/kadrun.pty");
    pty = pty.substr(0, pty.find('\n'));
    const int unit = open(pty.c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(unit, 0);
    send(unit, {17, 1, 2});
    EXPECT_TRUE(eventually([&] { return !read_file(dir.path() + "/CLERK").empty(); }, 20))
        << "runs, but stores nothing: " << read_file(err_path);
    close(unit);
    kill(station.pid(), SIGTERM);
    EXPECT_EQ(station.wait(20), stationdir::kExitAfterExit);
  }
  EXPECT_GT(lowest_running, 0) << "the station never ran";
  figure("descriptor limits: the station runs from " + std::to_string(lowest_running) + " on; " +
         std::to_string(refused_for_the_directory) + " lower limit(s) refused for the station directory");
  std::filesystem::remove(err_path);
}

// The panel on a register it may not change: ADD and DELETE each say why
// in their red line (compared pixel for pixel with the text drawn as the
// panel draws it), and the register keeps its bytes and mode.
class ReadOnlyRegister : public StationTest {
 protected:
  static bool red_line(int x, const char* text) {
    const int right = x + 8 * static_cast<int>(std::strlen(text));
    std::vector<int> shown, drawn;
    for (int y = 210; y <= 217; ++y)
      for (int px_x = x; px_x < right; ++px_x) shown.push_back(gfx::pixel(px_x, y));
    setfillstyle(1, 0);
    bar(x, 210, right, 217);
    setcolor(kRed);
    settextstyle(0, 0, 1);
    outtextxy(x, 210, text);
    for (int y = 210; y <= 217; ++y)
      for (int px_x = x; px_x < right; ++px_x) drawn.push_back(gfx::pixel(px_x, y));
    return shown == drawn;
  }
  // `then` runs once the station is up, before the panel is opened.
  void add_and_delete_are_refused(const std::function<void()>& then = [] {}) {
    const std::string before = read_file(kRegisterFile);
    struct stat was{};
    ASSERT_EQ(::stat(kRegisterFile, &was), 0);
    start();
    then();
    host().key(kCtrlD);
    host().keys(std::string(kPassword) + "\r");
    host().key(kCtrlA);
    host().keys("NOVAK\r200\r");
    host().key(kCtrlO);
    host().settle();
    EXPECT_TRUE(red_line(20, "Register is read-only; not added."));
    host().key(kCtrlD);
    host().keys("17\r");
    host().key(kCtrlO);
    host().settle();
    EXPECT_TRUE(red_line(334, "Register is read-only; not deleted."));
    EXPECT_EQ(read_file(kRegisterFile), before);
    struct stat st{};
    EXPECT_EQ(::stat(kRegisterFile, &st), 0);
    EXPECT_EQ(st.st_mode, was.st_mode);
    EXPECT_FALSE(file_exists(kScratchFile));
  }
};

// Mode 0444 in a writable directory.  Root may write any file, so as root
// the station runs in a child process as user nobody.
TEST_F(ReadOnlyRegister, IsLeftAloneByAddAndDeleteAlike) {
  const std::string hash = quick_password_hash(kPassword);
  settings_.admin_hash = hash.c_str();
  write_register({record("17", "CLERK"), record("5", "ANNA")});
  ASSERT_EQ(chmod(kRegisterFile, 0444), 0);
  ASSERT_EQ(chmod(".", 0777), 0);  // the directory itself stays writable
  auto body = [&] { add_and_delete_are_refused(); };
  if (::geteuid() != 0) {
    body();
    return;
  }
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
    body();
    std::fflush(stdout);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as user nobody: see the child's failures above";
}

// A register on a file system that turned read-only: the same refusal, for
// root too.
TEST_F(ReadOnlyRegister, OnAReadOnlyFileSystemIsLeftAloneByAddAndDeleteAlike) {
  const std::string hash = quick_password_hash(kPassword);
  settings_.admin_hash = hash.c_str();
  std::filesystem::create_directory("ro");
  if (::mount("tmpfs", "ro", "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << "); needs root in a mount namespace";
  std::filesystem::current_path("ro");
  write_register({record("17", "CLERK"), record("5", "ANNA")});
  // Made read-only once the station runs: it would not start on it.
  add_and_delete_are_refused([] {
    ASSERT_EQ(::mount(nullptr, ".", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  });
  host_.reset();
  std::filesystem::current_path("..");
  ::umount2("ro", MNT_DETACH);
}

}  // namespace
}  // namespace testing_host

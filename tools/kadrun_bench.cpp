// kadrun-bench: measures the station's intake end to end, from a frame
// written on its pseudo-terminal line to the record in the attendance log,
// for registers of several sizes.  Reports figures; it judges only whether
// every frame was logged, never the speed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/clock.h"
#include "line/line_writer.h"
#include "stationdir/station_dir.h"
#include "tools/tool_args.h"

extern char** environ;

namespace {

using host::monotonic_ns;
using host::sleep_ms;
using host::sleep_until_ns;

namespace fs = std::filesystem;

constexpr int kExitMeasured = 0;
constexpr int kExitRunFailed = 1;
constexpr int kExitUsage = 2;

constexpr double kLineFramesPerSecond = 320;  // 9600 baud 8N1, 3-byte frames
constexpr uint8_t kStaffNumber = 17;
constexpr uint8_t kBay = 1;                    // logged as "R&D"
const char kEmployee[] = "BENCHCLERK";
// Filler staff numbers start above any byte value, so they never match.
constexpr int kFirstFillerNumber = 1000;
constexpr uint64_t kMaxRegisterSize = 90'000;  // filler numbers stay 5 digits
constexpr int kStartTimeoutMs = 15'000;
constexpr int kStopTimeoutMs = 5'000;
// How long the first frame may take before the dummy video driver is given
// up for Xvfb: the station then waits at a screen for a key.
constexpr int kProbeTimeoutMs = 5'000;

const char kUsage[] =
    "Usage: kadrun-bench [--station PATH] [--sizes N,N,...] [--frames M]\n"
    "                    [--samples K] [--timeout S] [--video auto|dummy|xvfb]\n"
    "                    [--scratch DIR]\n"
    "\n"
    "For each register size (default 16,256,10000 records) makes a scratch station\n"
    "directory whose register holds the benchmark's employee last, starts the\n"
    "station there and measures through its pseudo-terminal line:\n"
    "  throughput  M frames (default 5000) written as fast as the line takes them;\n"
    "              frames a second from the first write until all M are logged,\n"
    "              beside the 320 frames/s that 9600 baud 8N1 carries;\n"
    "  latency     K frames (default 300) one at a time, each when the previous\n"
    "              one is logged; from the write of a frame to its record in the\n"
    "              log: median and 99th percentile;\n"
    "  lost        frames sent minus records logged; wrong: records that are not\n"
    "              the frame sent in that place.  Both must be 0.\n"
    "\n"
    "--station  the kadrun program (default: ../station/kadrun from this program)\n"
    "--timeout  give up on a run when no record arrives for S seconds (default 10)\n"
    "--video    xvfb (default): a private Xvfb server; dummy: SDL's window-less\n"
    "           driver (it has no pointer, so the station stops at its\n"
    "           mouse-missing screen); auto: dummy, else xvfb\n"
    "--scratch  where the scratch directories go (default $TMPDIR or /tmp)\n"
    "\n"
    "Run from the build tree:  build/tools/kadrun-bench --station build/station/kadrun\n"
    "Exit status: 0 every frame logged; 1 a run failed, timed out or lost frames;\n"
    "2 bad arguments.\n";

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

struct UsageError {
  std::string message;
};

enum class Video { automatic, dummy, xvfb };

struct Options {
  bool help = false;
  std::string station;
  std::vector<uint64_t> sizes{16, 256, 10'000};
  uint64_t frames = 5000;
  uint64_t samples = 300;
  int timeout_s = 10;
  Video video = Video::xvfb;
  std::string scratch;
};

std::string beside_this_program(const std::string& relative) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return relative;
  return (self.parent_path() / relative).lexically_normal().string();
}

Options parse(int argc, char** argv) {
  Options opt;
  tools::ArgReader args(argc, argv);
  std::string name;
  std::optional<std::string> value;
  std::vector<std::string> seen;
  while (args.next(&name, &value)) {
    if (name.empty()) {
      if (*value == "-h") {
        opt.help = true;
        continue;
      }
      throw UsageError{"unexpected argument '" + *value + "'"};
    }
    if (name == "--help") {
      opt.help = true;
      continue;
    }
    static const char* const kFlags[] = {"--station", "--sizes", "--frames", "--samples",
                                         "--timeout", "--video", "--scratch"};
    if (std::find(std::begin(kFlags), std::end(kFlags), name) == std::end(kFlags))
      throw UsageError{"unknown flag " + name};
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      throw UsageError{name + " is given twice"};
    seen.push_back(name);
    if (!value) value = args.take_value();
    if (!value) throw UsageError{name + " needs a value"};
    const std::string& v = *value;
    auto count = [&](uint64_t lo, uint64_t hi) {
      const auto n = tools::parse_unsigned(v, lo, hi);
      if (!n)
        throw UsageError{name + ": '" + v + "' is not a number " + std::to_string(lo) + ".." +
                         std::to_string(hi)};
      return *n;
    };
    if (name == "--station") {
      opt.station = v;
    } else if (name == "--sizes") {
      opt.sizes.clear();
      std::stringstream list(v);
      std::string item;
      while (std::getline(list, item, ',')) {
        const auto n = tools::parse_unsigned(item, 1, kMaxRegisterSize);
        if (!n)
          throw UsageError{"--sizes: '" + item + "' is not a register size 1.." +
                           std::to_string(kMaxRegisterSize)};
        opt.sizes.push_back(*n);
      }
      if (opt.sizes.empty() || v.back() == ',') throw UsageError{"--sizes: '" + v + "' is not a list of sizes"};
    } else if (name == "--frames") {
      opt.frames = count(1, 1'000'000);
    } else if (name == "--samples") {
      opt.samples = count(1, 100'000);
    } else if (name == "--timeout") {
      opt.timeout_s = static_cast<int>(count(1, 3600));
    } else if (name == "--video") {
      if (v == "auto") opt.video = Video::automatic;
      else if (v == "dummy") opt.video = Video::dummy;
      else if (v == "xvfb") opt.video = Video::xvfb;
      else throw UsageError{"--video: '" + v + "' is not auto, dummy or xvfb"};
    } else {
      opt.scratch = v;
    }
  }
  if (opt.help) return opt;
  if (opt.station.empty()) opt.station = beside_this_program("../station/kadrun");
  if (::access(opt.station.c_str(), X_OK) != 0 || fs::is_directory(opt.station))
    throw UsageError{"--station: '" + opt.station + "' is not an executable program"};
  if (opt.scratch.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    opt.scratch = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (!fs::is_directory(opt.scratch))
    throw UsageError{"--scratch: '" + opt.scratch + "' is not a directory"};
  return opt;
}

// --- child processes ---------------------------------------------------------

// Starts `argv` with the environment changed by `set` ("NAME=value") and
// without the variables named in `unset`; its stdout and stderr go to
// `log_path`.  `keep_fd` stays open in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& set,
            const std::vector<std::string>& unset, const std::string& log_path, int keep_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
      return s.compare(0, key.size() + 1, key + "=") == 0;
    });
    if (!replaced && std::find(unset.begin(), unset.end(), key) == unset.end()) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL when it does not end in time.  False if killed.
bool stop(pid_t pid) {
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  for (int waited = 0; waited < kStopTimeoutMs; waited += 10) {
    if (exited(pid)) return true;
    sleep_ms(10);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return false;
}

std::string last_lines(const std::string& path, std::size_t count) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += "    " + lines[i] + "\n";
  return out;
}

// A private X server, for a station that cannot start window-less.
struct XServer {
  pid_t pid = -1;
  std::string display;  // ":N"

  bool start(const std::string& log_path, std::string* reason) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      *reason = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    // -displayfd lets the server pick a free display and tell its number.
    pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                 "1280x1024x24", "-nolisten", "tcp"},
                {}, {}, log_path, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string number;
    const int64_t deadline = monotonic_ns() + int64_t{kStartTimeoutMs} * 1'000'000;
    while (pid > 0 && monotonic_ns() < deadline && !g_interrupted) {
      pollfd pfd{pipe_fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char c;
      if (::read(pipe_fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    ::close(pipe_fds[0]);
    if (number.empty()) {
      *reason = "Xvfb did not start:\n" + last_lines(log_path, 5);
      stop_server();
      return false;
    }
    display = ":" + number;
    return true;
  }
  void stop_server() {
    if (pid > 0) stop(pid);
    pid = -1;
  }
};

// --- the station directory ---------------------------------------------------

void put_field(std::string* out, const std::string& text, std::size_t width) {
  std::string field = text.substr(0, width - 1);
  field.resize(width, '\0');
  *out += field;
}

// `size` records of 26 bytes (staff number text in 6, name in 20), the
// benchmark's employee last so that every lookup reads the whole register.
bool write_register(const fs::path& dir, uint64_t size) {
  std::string data;
  data.reserve(size * 26);
  for (uint64_t i = 0; i + 1 < size; ++i) {
    const std::string number = std::to_string(kFirstFillerNumber + i);
    put_field(&data, number, 6);
    put_field(&data, "FILLER" + number, 20);
  }
  put_field(&data, std::to_string(kStaffNumber), 6);
  put_field(&data, kEmployee, 20);
  std::ofstream out(dir / stationdir::kRegisterFile, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

// Follows the employee's attendance log as it grows, checking each record
// against the frame sent in its place: "17 BENCHCLERK R&D <status> <time> ".
class LogFollower {
 public:
  explicit LogFollower(const fs::path& dir) : path_(dir / kEmployee) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ >= 0)
      ::inotify_add_watch(inotify_fd_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  }
  ~LogFollower() {
    if (log_fd_ >= 0) ::close(log_fd_);
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
  }
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  uint64_t records() const { return records_; }
  uint64_t wrong() const { return wrong_; }

  // Waits until `target` records are in the log; false when none arrives
  // for `stall_ms` or the run is interrupted.
  bool wait_for(uint64_t target, int stall_ms) {
    int64_t stall_deadline = monotonic_ns() + int64_t{stall_ms} * 1'000'000;
    for (;;) {
      const uint64_t before = records_;
      read_new_bytes();
      if (records_ >= target) return true;
      const int64_t now = monotonic_ns();
      if (records_ != before) stall_deadline = now + int64_t{stall_ms} * 1'000'000;
      if (now >= stall_deadline || g_interrupted) return false;
      // inotify wakes on each append; the short timeout covers a missed
      // event (the log created between the watch and its first open).
      pollfd pfd{inotify_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, inotify_fd_ >= 0 ? 20 : 1) > 0) {
        char events[4096];
        while (::read(inotify_fd_, events, sizeof events) > 0) {
        }
      }
    }
  }

 private:
  void read_new_bytes() {
    if (log_fd_ < 0) log_fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (log_fd_ < 0) return;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(log_fd_, buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i) take(buf[i]);
  }

  // Every field ends with one blank and none holds one (bay "R&D").
  void take(char c) {
    if (c != ' ') {
      token_ += c;
      return;
    }
    fields_.push_back(std::move(token_));
    token_.clear();
    if (fields_.size() < 5) return;
    const bool right = fields_[0] == std::to_string(kStaffNumber) && fields_[1] == kEmployee &&
                       fields_[2] == "R&D" && fields_[3] == std::to_string(records_ % 256) &&
                       fields_[4].find('|') != std::string::npos;
    if (!right) ++wrong_;
    ++records_;
    fields_.clear();
  }

  fs::path path_;
  int inotify_fd_ = -1;
  int log_fd_ = -1;
  std::string token_;
  std::vector<std::string> fields_;
  uint64_t records_ = 0;
  uint64_t wrong_ = 0;
};

// --- one register size ---------------------------------------------------------

struct RunResult {
  uint64_t size = 0;
  std::string failure;  // empty: measured in full
  double frames_per_second = 0;
  double median_ms = 0, p99_ms = 0;
  uint64_t sent = 0, logged = 0, wrong = 0;
};

struct StationEnvironment {
  std::vector<std::string> set, unset;
};

double percentile_ms(std::vector<int64_t> ns, double fraction) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  // Nearest rank: the smallest sample with at least `fraction` of all at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(ns.size())));
  return static_cast<double>(ns[std::max<std::size_t>(rank, 1) - 1]) / 1e6;
}

class StationRun {
 public:
  StationRun(const fs::path& dir, const std::string& station) : dir_(dir), station_(station) {}
  ~StationRun() {
    if (!stop(pid_)) std::fprintf(stderr, "kadrun-bench: the station ignored SIGTERM; killed it\n");
  }
  StationRun(const StationRun&) = delete;
  StationRun& operator=(const StationRun&) = delete;

  std::string log_path() const { return (dir_ / "station.log").string(); }

  // Starts the station and waits for its line; "" or why it failed.
  std::string start(const StationEnvironment& env) {
    pid_ = spawn({station_, "--dir", dir_.string()}, env.set, env.unset, log_path());
    if (pid_ < 0) return "cannot start " + station_;
    const fs::path pty_file = dir_ / stationdir::kPtyNoteFile;
    const int64_t deadline = monotonic_ns() + int64_t{kStartTimeoutMs} * 1'000'000;
    while (monotonic_ns() < deadline && !g_interrupted) {
      std::ifstream in(pty_file);
      std::string line;
      // Only a whole line: the station may still be writing the file.
      if (in && std::getline(in, line) && !in.eof() && !line.empty()) {
        line_path_ = line;
        return "";
      }
      if (exited(pid_)) {
        pid_ = -1;
        return "the station ended before opening its line:\n" + last_lines(log_path(), 5);
      }
      sleep_ms(10);
    }
    return g_interrupted ? "interrupted"
                         : std::string("no ") + stationdir::kPtyNoteFile + " after " + std::to_string(kStartTimeoutMs / 1000) +
                               " s:\n" + last_lines(log_path(), 5);
  }

  const std::string& line_path() const { return line_path_; }

 private:
  fs::path dir_;
  std::string station_;
  pid_t pid_ = -1;
  std::string line_path_;
};

// Throughput, then latency, on one running station.  Frame i carries
// status i % 256, which the log follower checks record by record.
void measure(const Options& opt, const fs::path& dir, const std::string& line_path,
             int probe_ms, RunResult* result) {
  serial::LineWriter line;
  std::string reason;
  if (!line.open(line_path, serial::LineWriter::Check::any_terminal, &reason)) {
    result->failure = reason;
    return;
  }
  LogFollower log(dir);
  const int stall_ms = opt.timeout_s * 1000;
  auto send = [&](uint64_t index) {
    const uint8_t frame[3] = {kStaffNumber, kBay, static_cast<uint8_t>(index % 256)};
    if (!line.write_all(frame, sizeof frame, stall_ms, &reason)) return false;
    ++result->sent;
    return true;
  };
  auto finish = [&](const std::string& failure) {
    result->logged = log.records();
    result->wrong = log.wrong();
    result->failure = failure;
  };
  auto stalled = [&](const char* phase, int waited_ms) {
    if (g_interrupted) return std::string("interrupted");
    char waited[32];
    std::snprintf(waited, sizeof waited, "%g", waited_ms / 1000.0);
    return std::string(phase) + ": no record for " + waited + " s (" +
           std::to_string(log.records()) + " of " + std::to_string(result->sent) + " logged)";
  };

  // Frame 0 warms up (the log file is created) and shows whether the
  // station takes frames at all: one held at a start-up screen does not.
  if (!send(0)) return finish(reason);
  if (!log.wait_for(1, probe_ms)) return finish(stalled("first frame", probe_ms));

  const int64_t first_write = monotonic_ns();
  for (uint64_t i = 1; i <= opt.frames; ++i)
    if (g_interrupted || !send(i)) return finish(g_interrupted ? "interrupted" : reason);
  if (!log.wait_for(1 + opt.frames, stall_ms)) return finish(stalled("throughput", stall_ms));
  result->frames_per_second =
      static_cast<double>(opt.frames) / (static_cast<double>(monotonic_ns() - first_write) / 1e9);

  std::vector<int64_t> latencies;
  latencies.reserve(opt.samples);
  for (uint64_t k = 0; k < opt.samples; ++k) {
    const uint64_t index = 1 + opt.frames + k;
    if (g_interrupted || !send(index)) return finish(g_interrupted ? "interrupted" : reason);
    const int64_t written = monotonic_ns();
    if (!log.wait_for(index + 1, stall_ms)) return finish(stalled("latency", stall_ms));
    latencies.push_back(monotonic_ns() - written);
  }
  result->median_ms = percentile_ms(latencies, 0.5);
  result->p99_ms = percentile_ms(latencies, 0.99);
  // Late or doubled records would show up here, after the last wait.
  sleep_ms(100);
  log.wait_for(0, 0);
  finish("");
}

// A fresh station directory for one register size, the station started
// there and measured.
RunResult run_size(const Options& opt, uint64_t size, const fs::path& dir,
                   const StationEnvironment& env, int probe_ms) {
  RunResult result;
  result.size = size;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec || !write_register(dir, size)) {
    result.failure = "cannot write a register in " + dir.string();
    return result;
  }
  StationRun station(dir, opt.station);
  result.failure = station.start(env);
  if (result.failure.empty()) measure(opt, dir, station.line_path(), probe_ms, &result);
  return result;
}

const char* filesystem_name(const fs::path& dir) {
  struct statfs info {};
  if (::statfs(dir.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext4";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    default: return "other";
  }
}

void print_table(const std::vector<RunResult>& results, uint64_t frames, uint64_t samples) {
  std::printf("\n%9s | %16s | %12s | %12s | %7s | %7s | %7s | %5s\n", "register",
              "throughput fps", "latency p50", "latency p99", "sent", "logged", "lost", "wrong");
  std::printf("%9s | %16s | %12s | %12s | %7s | %7s | %7s | %5s\n", "records", "(line: 320)", "ms",
              "ms", "", "", "", "");
  std::printf("----------+------------------+--------------+--------------+---------+---------+---------+------\n");
  for (const RunResult& r : results) {
    const uint64_t lost = r.sent > r.logged ? r.sent - r.logged : 0;
    if (r.frames_per_second > 0) {
      char fps[32];
      std::snprintf(fps, sizeof fps, "%.0f (%.1fx)", r.frames_per_second,
                    r.frames_per_second / kLineFramesPerSecond);
      std::printf("%9llu | %16s |", static_cast<unsigned long long>(r.size), fps);
    } else {
      std::printf("%9llu | %16s |", static_cast<unsigned long long>(r.size), "-");
    }
    if (r.failure.empty())
      std::printf(" %12.3f | %12.3f |", r.median_ms, r.p99_ms);
    else
      std::printf(" %12s | %12s |", "-", "-");
    std::printf(" %7llu | %7llu | %7llu | %5llu\n", static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.logged), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(r.wrong));
  }
  std::printf("\nthroughput: %llu frames written at once; latency: %llu frames one at a time\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(samples));
  for (const RunResult& r : results)
    if (!r.failure.empty())
      std::printf("register %llu FAILED: %s\n", static_cast<unsigned long long>(r.size),
                  r.failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    opt = parse(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "kadrun-bench: %s (see kadrun-bench --help)\n", error.message.c_str());
    return kExitUsage;
  }
  if (opt.help) {
    std::fputs(kUsage, stdout);
    return kExitMeasured;
  }

  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A reader of our output that goes away must not stop the clean-up.
  ::signal(SIGPIPE, SIG_IGN);

  std::string root_template = (fs::path(opt.scratch) / "kadrun-bench.XXXXXX").string();
  if (::mkdtemp(root_template.data()) == nullptr) {
    std::fprintf(stderr, "kadrun-bench: cannot make a scratch directory in %s: %s\n",
                 opt.scratch.c_str(), std::strerror(errno));
    return kExitRunFailed;
  }
  const fs::path root = root_template;
  std::printf("station %s\nscratch %s (%s), %ld processors\n", opt.station.c_str(), root.c_str(),
              filesystem_name(root), ::sysconf(_SC_NPROCESSORS_ONLN));

  const StationEnvironment dummy{{"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"}, {}};
  XServer xserver;
  auto use_xvfb = [&](StationEnvironment* env) {
    std::string reason;
    if (!xserver.start((root / "xvfb.log").string(), &reason)) {
      std::fprintf(stderr, "kadrun-bench: %s\n", reason.c_str());
      return false;
    }
    *env = {{"DISPLAY=" + xserver.display, "SDL_AUDIODRIVER=dummy"}, {"SDL_VIDEODRIVER"}};
    std::printf("display: Xvfb %s\n", xserver.display.c_str());
    return true;
  };

  StationEnvironment env = dummy;
  bool on_xvfb = false;
  bool all_good = true;
  if (opt.video == Video::xvfb) {
    on_xvfb = use_xvfb(&env);
    all_good = on_xvfb;
  } else {
    std::printf("display: SDL dummy driver\n");
  }

  std::vector<RunResult> results;
  for (uint64_t size : opt.sizes) {
    if (g_interrupted || (opt.video == Video::xvfb && !on_xvfb)) break;
    std::printf("register of %llu records ...\n", static_cast<unsigned long long>(size));
    std::fflush(stdout);
    const fs::path dir = root / ("register-" + std::to_string(size));
    const bool may_fall_back = opt.video == Video::automatic && !on_xvfb;
    const int stall_ms = opt.timeout_s * 1000;
    RunResult result = run_size(opt, size, dir, env, may_fall_back ? kProbeTimeoutMs : stall_ms);
    if (may_fall_back && !result.failure.empty() && !g_interrupted) {
      std::printf("the station takes no frames with the dummy driver (%s); trying Xvfb\n",
                  result.failure.c_str());
      on_xvfb = use_xvfb(&env);
      if (on_xvfb) result = run_size(opt, size, dir, env, stall_ms);
    }
    if (!result.failure.empty() || result.sent != result.logged || result.wrong != 0)
      all_good = false;
    results.push_back(result);
  }
  if (g_interrupted) {
    std::printf("interrupted\n");
    all_good = false;
  }
  print_table(results, opt.frames, opt.samples);

  xserver.stop_server();
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) std::fprintf(stderr, "kadrun-bench: cannot remove %s: %s\n", root.c_str(), ec.message().c_str());
  return all_good ? kExitMeasured : kExitRunFailed;
}

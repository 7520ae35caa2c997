// Driving a real station for the benchmarks: child processes, a private
// Xvfb, a scratch station directory whose register holds the benchmark's
// employee, the station started there on its pseudo-terminal, and its
// attendance log followed as it grows.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/clock.h"
#include "messages/messages.h"
#include "stationdir/station_dir.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

inline constexpr uint8_t kStaffNumber = 17;
inline constexpr uint8_t kBay = 1;                    // logged as "R&D"
inline constexpr char kEmployee[] = "BENCHCLERK";
inline constexpr int kFirstFillerNumber = 1000;
inline constexpr int kStartTimeoutMs = 15'000;
inline constexpr int kStopTimeoutMs = 5'000;
// Set by the program's signal handler: every wait below gives up on it.
inline volatile sig_atomic_t g_interrupted = 0;
using host::monotonic_ns;
using host::sleep_ms;

// --- child processes ---------------------------------------------------------

// Starts `argv` with the environment changed by `set` ("NAME=value") and
// without the variables named in `unset`; its stdout and stderr go to
// `log_path`.  `keep_fd` stays open in the child.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& set,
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

inline bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL when it does not end in time.  False if killed.
inline bool stop(pid_t pid) {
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

inline std::string last_lines(const std::string& path, std::size_t count) {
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

inline void put_field(std::string* out, const std::string& text, std::size_t width) {
  std::string field = text.substr(0, width - 1);
  field.resize(width, '\0');
  *out += field;
}

// `size` records of 26 bytes (staff number text in 6, name in 20), the
// benchmark's employee last so that every lookup reads the whole register.
inline bool write_register(const fs::path& dir, uint64_t size) {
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
  // Takes what has been appended since, without waiting.
  void poll() { read_new_bytes(); }
  // From now on, the moment each record is seen complete goes to `*out`.
  void record_arrivals(std::vector<int64_t>* out) { arrivals_ = out; }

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
    if (arrivals_ != nullptr) arrivals_->push_back(monotonic_ns());
    fields_.clear();
  }

  fs::path path_;
  int inotify_fd_ = -1;
  int log_fd_ = -1;
  std::string token_;
  std::vector<std::string> fields_;
  uint64_t records_ = 0;
  uint64_t wrong_ = 0;
  std::vector<int64_t>* arrivals_ = nullptr;
};
struct StationEnvironment {
  std::vector<std::string> set, unset;
};

inline double percentile_ms(std::vector<int64_t> ns, double fraction) {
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
    if (!stop(pid_)) messages::say("the station ignored SIGTERM; killed it");
  }
  StationRun(const StationRun&) = delete;
  StationRun& operator=(const StationRun&) = delete;

  // Beside the station directory, not in it: every plain file there is a log.
  std::string log_path() const { return dir_.string() + ".stderr"; }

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

}  // namespace bench

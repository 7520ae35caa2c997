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

#include "command_line/command_line.h"
#include "line/line_writer.h"
#include "messages/messages.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"
#include "tools/bench_station.h"

namespace {

using namespace bench;

namespace fs = std::filesystem;

// The exit statuses come from stationdir, so this program ends with the same numbers that
// exit_status_help lists in its help footer. A run that lost or garbled a record ends with
// kExitRunFailed, and a slow but complete one still ends with kExitMeasured.
constexpr int kExitMeasured = stationdir::kExitDone;
using stationdir::kExitRunFailed;
using stationdir::kExitUsage;

// 8N1 puts 10 bits on the wire for each byte, so 9600 / 10 = 960 bytes a second, and 960 / 3 = 320
// frames. print_table divides the measured rate by this; its column heading and the help text
// spell the 320 out separately.
constexpr double kLineFramesPerSecond = 320;  // 9600 baud 8N1, 3-byte frames
// Filler staff numbers start above any byte value, so they never match.
constexpr uint64_t kMaxRegisterSize = 90'000;  // filler numbers stay 5 digits
// How long the first frame may take before the dummy video driver is given
// up for Xvfb: the station then waits at a screen for a key.
constexpr int kProbeTimeoutMs = 5'000;

const char kDescription[] =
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
    "              the frame sent in that place.  Both must be 0.\n";

const char kFooter[] = "Run from the build tree:  build/tools/kadrun-bench --station build/station/kadrun\n";

// Only sets a flag, because little else may be done inside a signal handler. The loops in measure
// and main test the flag and unwind normally, so the scratch directory is still removed.
void on_interrupt(int) { g_interrupted = 1; }

// Thrown by parse for bad arguments and caught in main, which hands the message to
// command_line::refuse before anything has been created on disk.
struct UsageError {
  std::string message;
};

// automatic begins on the dummy driver and turns to Xvfb when a run fails. The other two values
// stay with the display they name.
enum class Video { automatic, dummy, xvfb };

// The initial values here are the real defaults; the help strings and kDescription repeat them as
// text and have to be changed along with them.
struct Options {
  bool help = false;
  std::string help_text;
  std::string station;
  std::vector<uint64_t> sizes{16, 256, 10'000};
  uint64_t frames = 5000;
  uint64_t samples = 300;
  int timeout_s = 10;
  Video video = Video::xvfb;
  std::string scratch;
};

// Resolves a path against the directory of the running binary, not the working directory: from
// /b/tools/kadrun-bench, "../station/kadrun" becomes /b/station/kadrun. If the /proc link cannot
// be read, the relative path is returned and then depends on the working directory.
std::string beside_this_program(const std::string& relative) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return relative;
  return (self.parent_path() / relative).lexically_normal().string();
}

// Turns the arguments into checked Options or throws UsageError. The numeric options and --video
// are first taken as optional text, so that an absent option keeps its default and a bad value
// gets a message naming its range.
Options parse(int argc, char** argv) {
  Options opt;
  std::optional<std::string> sizes, frames, samples, timeout, video;
  CLI::App app{kDescription, "kadrun-bench"};
  app.footer(kFooter + std::string("\n") + stationdir::exit_status_help("kadrun-bench"));
  app.set_help_flag("-h,--help", "show this text");
  // Unknown arguments are collected instead of rejected by CLI11, so that the check after parsing
  // can report the first one in this program's own wording.
  app.allow_extras();
  app.add_option("--station", opt.station, "the kadrun program (default: ../station/kadrun from this program)")
      ->type_name("PATH");
  app.add_option("--sizes", sizes, "register sizes, one run each (default 16,256,10000)")->type_name("N,N,...");
  app.add_option("--frames", frames, "frames of the throughput run (default 5000)")->type_name("M");
  app.add_option("--samples", samples, "frames of the latency run (default 300)")->type_name("K");
  app.add_option("--timeout", timeout, "give up on a run when no record arrives for S seconds (default 10)")
      ->type_name("S");
  app.add_option("--video", video,
                 "xvfb (default): a private Xvfb server; dummy: SDL's window-less\n"
                 "driver (it has no pointer, so the station stops at its\n"
                 "mouse-missing screen); auto: dummy, else xvfb")
      ->type_name("auto|dummy|xvfb");
  app.add_option("--scratch", opt.scratch, "where the scratch directories go (default $TMPDIR or /tmp)")
      ->type_name("DIR");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help returns before the paths are checked, so it works even where no station has been built.
    opt.help = true;
    opt.help_text = app.help();
    return opt;
  } catch (const CLI::ParseError& e) {
    throw UsageError{command_line::reason(e)};
  }
  if (!app.remaining().empty()) throw UsageError{command_line::unknown(app.remaining().front())};
  // Absent text gives the fallback, and text that does not parse within lo..hi throws. With
  // --frames, whose range is 1..1000000, "0" is refused and no option at all gives 5000.
  auto count = [](const char* name, const std::optional<std::string>& text, uint64_t lo, uint64_t hi,
                  uint64_t fallback) {
    if (!text) return fallback;
    const auto n = command_line::parse_unsigned(*text, lo, hi);
    if (!n)
      throw UsageError{std::string(name) + ": '" + *text + "' is not a number " + std::to_string(lo) + ".." +
                       std::to_string(hi)};
    return *n;
  };
  if (sizes) {
    const std::string& v = *sizes;
    // The first explicit size replaces the whole default list; without this the given sizes would
    // be run after 16, 256 and 10000.
    opt.sizes.clear();
    std::stringstream list(v);
    std::string item;
    while (std::getline(list, item, ',')) {
      const auto n = command_line::parse_unsigned(item, 1, kMaxRegisterSize);
      if (!n)
        throw UsageError{"--sizes: '" + item + "' is not a register size 1.." + std::to_string(kMaxRegisterSize)};
      opt.sizes.push_back(*n);
    }
    // getline yields no last item after a trailing comma, so "16," would pass as just 16 without
    // the look at the last character. The emptiness test must stay first, because back() may not
    // be called on an empty string.
    if (opt.sizes.empty() || v.back() == ',') throw UsageError{"--sizes: '" + v + "' is not a list of sizes"};
  }
  opt.frames = count("--frames", frames, 1, 1'000'000, opt.frames);
  opt.samples = count("--samples", samples, 1, 100'000, opt.samples);
  opt.timeout_s = static_cast<int>(count("--timeout", timeout, 1, 3600, static_cast<uint64_t>(opt.timeout_s)));
  if (video) {
    if (*video == "auto") opt.video = Video::automatic;
    else if (*video == "dummy") opt.video = Video::dummy;
    else if (*video == "xvfb") opt.video = Video::xvfb;
    else throw UsageError{"--video: '" + *video + "' is not auto, dummy or xvfb"};
  }
  if (opt.help) return opt;
  if (opt.station.empty()) opt.station = beside_this_program("../station/kadrun");
  // X_OK also succeeds on a directory that may be searched, hence the separate directory test.
  if (::access(opt.station.c_str(), X_OK) != 0 || fs::is_directory(opt.station))
    throw UsageError{"--station: '" + opt.station + "' is not an executable program"};
  if (opt.scratch.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    opt.scratch = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (!fs::is_directory(opt.scratch))
    throw UsageError{"--scratch: '" + opt.scratch + "' is not a directory"};
  return opt;
}


// --- one register size ---------------------------------------------------------

struct RunResult {
  uint64_t size = 0;
  std::string failure;  // empty: measured in full
  // Stays 0 until the throughput phase is complete; print_table takes 0 to mean "not measured" and
  // prints a dash.
  double frames_per_second = 0;
  double median_ms = 0, p99_ms = 0;
  uint64_t sent = 0, logged = 0, wrong = 0;
};

// Throughput, then latency, on one running station.  Frame i carries
// status i % 256, which the log follower checks record by record.
void measure(const Options& opt, const fs::path& dir, const std::string& line_path,
             int probe_ms, RunResult* result) {
  // Frame 0, the throughput frames and the latency frames share one running index, and the log
  // must hold them in that order. With the defaults these are frame 0, frames 1..5000 and frames
  // 5001..5300, so 5301 records in a full run.
  serial::LineWriter line;
  std::string reason;
  if (!line.open(line_path, serial::LineWriter::Check::any_terminal, &reason)) {
    result->failure = reason;
    return;
  }
  LogFollower log(dir);
  // The largest timeout parse accepts, 3600 s, is 3,600,000 ms and fits an int.
  const int stall_ms = opt.timeout_s * 1000;
  // Counts a frame as sent only once all three bytes are written, so a failed write does not
  // appear as a lost record. The status wraps with the index: frame 255 carries 255 and frame 256
  // carries 0.
  auto send = [&](uint64_t index) {
    const uint8_t frame[3] = {kStaffNumber, kBay, static_cast<uint8_t>(index % 256)};
    if (!line.write_all(frame, sizeof frame, stall_ms, &reason)) return false;
    ++result->sent;
    return true;
  };
  // Each way out after the line has been opened goes through here, so an aborted run also reports
  // how many records were logged and how many were wrong.
  auto finish = [&](const std::string& failure) {
    result->logged = log.records();
    result->wrong = log.wrong();
    result->failure = failure;
  };
  // An interrupt is named as such, since the wait that it cuts short would otherwise read as a
  // stalled station. %g keeps the seconds short: 500 ms prints as 0.5 and 10000 ms as 10.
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

  // The clock starts after frame 0 is logged, which keeps the station's start-up and the creation
  // of the log file out of the throughput.
  const int64_t first_write = monotonic_ns();
  for (uint64_t i = 1; i <= opt.frames; ++i)
    if (g_interrupted || !send(i)) return finish(g_interrupted ? "interrupted" : reason);
  // Waits for the total number of records, which includes frame 0: 5001 for 5000 frames. The rate
  // below still divides only the 5000 by the time.
  if (!log.wait_for(1 + opt.frames, stall_ms)) return finish(stalled("throughput", stall_ms));
  result->frames_per_second =
      static_cast<double>(opt.frames) / (static_cast<double>(monotonic_ns() - first_write) / 1e9);

  std::vector<int64_t> latencies;
  latencies.reserve(opt.samples);
  for (uint64_t k = 0; k < opt.samples; ++k) {
    // Continues the numbering after the throughput frames. With 5000 of those, the first sample is
    // frame 5001 and is logged when the total reaches 5002, hence index + 1 in the wait.
    const uint64_t index = 1 + opt.frames + k;
    if (g_interrupted || !send(index)) return finish(g_interrupted ? "interrupted" : reason);
    // Read after the write has returned, so time spent getting the frame into the line is not part
    // of the latency.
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
  // The directory may already hold a log: the fallback to Xvfb runs the same size again, and
  // --sizes may name a size twice. Old records would upset the follower's count and its check of
  // each status.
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

// Names the file system under the scratch directory for the heading, because the attendance log is
// written there and its speed enters the figures. An unlisted type prints "other", and a failed
// statfs prints "unknown".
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
    // The counts are unsigned, so doubled records (logged above sent) would wrap to a huge loss;
    // they show as 0 lost. main compares the two counts for equality and still fails such a run.
    const uint64_t lost = r.sent > r.logged ? r.sent - r.logged : 0;
    // Tested apart from the failure text, so a run that broke off during latency still shows its
    // throughput. A rate of 3200 prints as "3200 (10.0x)".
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
  messages::speak_as_program("kadrun-bench");
  Options opt;
  try {
    opt = parse(argc, argv);
  } catch (const UsageError& error) {
    return command_line::refuse(error.message);
  }
  if (opt.help) {
    std::fputs(opt.help_text.c_str(), stdout);
    return kExitMeasured;
  }

  // Zero-initialised, so SA_RESTART is not set and a blocking call such as poll returns with EINTR
  // on a signal instead of being resumed.
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A reader of our output that goes away must not stop the clean-up.
  ::signal(SIGPIPE, SIG_IGN);

  // mkdtemp overwrites the X's in place, so it needs a writable string, and root may be taken from
  // it only after the call.
  std::string root_template = (fs::path(opt.scratch) / "kadrun-bench.XXXXXX").string();
  if (::mkdtemp(root_template.data()) == nullptr) {
    messages::sayf("cannot make a scratch directory in %s: %s", opt.scratch.c_str(), std::strerror(errno));
    return kExitRunFailed;
  }
  const fs::path root = root_template;
  std::printf("station %s\nscratch %s (%s), %ld processors\n", opt.station.c_str(), root.c_str(),
              filesystem_name(root), ::sysconf(_SC_NPROCESSORS_ONLN));

  const StationEnvironment dummy{{"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"}, {}};
  XServer xserver;
  // Changes *env only when the server has started; on failure the caller keeps the environment it
  // had. The server's log goes under root and is removed along with it.
  auto use_xvfb = [&](StationEnvironment* env) {
    std::string reason;
    if (!xserver.start((root / "xvfb.log").string(), &reason)) {
      messages::say(reason);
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
    // When Xvfb was asked for by name and did not start, no size is run: the table stays empty and
    // the exit status is kExitRunFailed.
    if (g_interrupted || (opt.video == Video::xvfb && !on_xvfb)) break;
    std::printf("register of %llu records ...\n", static_cast<unsigned long long>(size));
    std::fflush(stdout);
    const fs::path dir = root / ("register-" + std::to_string(size));
    // Holds for each size in automatic mode until Xvfb is in use, so such a run waits 5 s for its
    // first frame instead of the --timeout value.
    const bool may_fall_back = opt.video == Video::automatic && !on_xvfb;
    const int stall_ms = opt.timeout_s * 1000;
    RunResult result = run_size(opt, size, dir, env, may_fall_back ? kProbeTimeoutMs : stall_ms);
    if (may_fall_back && !result.failure.empty() && !g_interrupted) {
      std::printf("the station takes no frames with the dummy driver (%s); trying Xvfb\n",
                  result.failure.c_str());
      on_xvfb = use_xvfb(&env);
      // The second run replaces the failed result, so a station that works only on Xvfb is not
      // counted as a failure. env keeps the Xvfb settings for the sizes that follow.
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

  // The X server is stopped before root is removed, because its log file lies in there. A failed
  // removal is reported but leaves the exit status as it was.
  xserver.stop_server();
  std::error_code ec;
  fs::remove_all(root, ec);
  if (ec) messages::sayf("cannot remove %s: %s", root.c_str(), ec.message().c_str());
  return all_good ? kExitMeasured : kExitRunFailed;
}

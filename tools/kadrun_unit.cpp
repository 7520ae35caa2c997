// kadrun-unit: stands in for the logging unit on the station's serial line
// and sends it attendance frames (staff number, bay, status; one byte each).
#include <time.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_line/command_line.h"
#include "host/clock.h"
#include "line/line_writer.h"
#include "messages/messages.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"

namespace {

using host::monotonic_ns;
using host::sleep_ms;
using host::sleep_until_ns;

using stationdir::kExitLineFailed;
using stationdir::kExitUsage;
constexpr int kExitSent = stationdir::kExitDone;

// 9600 baud 8N1 carries 960 bytes a second: 320 three-byte frames.
constexpr double kLineFramesPerSecond = 320;
// A reader that takes no byte for this long has stopped reading.
constexpr int kStallTimeoutMs = 5000;

const char kDescription[] =
    "Forms:\n"
    "  kadrun-unit [--dir DIR | --line DEVICE] STAFF BAY STATUS\n"
    "  kadrun-unit [--dir DIR | --line DEVICE] --stream N [--rate FPS]\n"
    "              [--staff S] [--bay B] [--status T]\n"
    "\n"
    "Plays the logging unit: sends attendance frames of three bytes (staff number,\n"
    "bay, status; each 0..255) to the station's serial line, raw 9600 baud 8N1.\n"
    "\n"
    "The first form sends one frame.  The second sends N frames at FPS frames a\n"
    "second (default 320, what the line itself carries; 0: as fast as the line\n"
    "takes them).  Staff number, bay and status keep the value given, or else\n"
    "cycle frame by frame: staff 0..255, bay 0..2, status 0..255.  Each frame\n"
    "sent is printed.\n"
    "\n"
    "Finding the station: kadrun started without a serial device listens on a\n"
    "pseudo-terminal and writes its path to DIR/kadrun.pty.  --dir DIR (default\n"
    "the current directory) reads the line from there; --line DEVICE names the\n"
    "line directly (a serial port wired to the station, or a pseudo-terminal).\n";

const char kExample[] =
    "Example, with the station running in one terminal (kadrun --dir DIR):\n"
    "  kadrun-unit --dir DIR 17 1 2\n"
    "\n";

struct Command {
  bool help = false;
  std::string help_text;
  std::optional<std::string> dir;
  std::optional<std::string> line;
  std::optional<uint64_t> stream_count;
  // Unset means the line's own rate, whereas 0 means no pacing at all.
  std::optional<double> rate;
  std::optional<uint8_t> staff, bay, status;  // fixed values of a stream
  std::vector<std::string> positional;
  // Filled only in the single-frame form; a stream leaves it at zero and does not read it.
  std::array<uint8_t, 3> frame{};             // the single frame's values
};

// Thrown for bad arguments and also for a line that cannot be found or opened. It does not derive
// from std::exception, so main() catches it by its own type and exits with 2.
struct UsageError {
  std::string message;
};

std::optional<uint8_t> parse_byte(const std::string& text) {
  const auto value = command_line::parse_unsigned(text, 0, 255);
  if (!value) return std::nullopt;
  return static_cast<uint8_t>(*value);
}

// what names the argument in the message, either a flag or a positional name such as BAY.
uint8_t byte_or_fail(const std::string& what, const std::string& text) {
  const auto value = parse_byte(text);
  if (!value) throw UsageError{what + ": '" + text + "' is not a number 0..255"};
  return *value;
}

Command parse(int argc, char** argv) {
  Command cmd;
  std::optional<std::string> stream, rate, staff, bay, status;
  CLI::App app{kDescription, "kadrun-unit"};
  app.footer(kExample + stationdir::exit_status_help("kadrun-unit"));
  app.get_formatter()->column_width(18);
  app.set_help_flag("-h,--help", "show this text");
  app.allow_extras();
  app.add_option("--dir", cmd.dir, "station directory whose kadrun.pty names the line")->type_name("DIR");
  app.add_option("--line", cmd.line, "the line itself; excludes --dir")->type_name("DEVICE");
  app.add_option("--stream", stream, "send N frames (1 or more) instead of one")->type_name("N");
  app.add_option("--rate", rate, "frames a second of a stream (default 320; 0: unpaced)")->type_name("FPS");
  app.add_option("--staff", staff, "staff number of every frame of a stream")->type_name("S");
  app.add_option("--bay", bay, "bay of every frame of a stream")->type_name("B");
  app.add_option("--status", status, "status of every frame of a stream")->type_name("T");
  command_line::add_completion_helper(app);
  app.add_option("frame", cmd.positional, "STAFF BAY STATUS: one frame's values, each 0..255")->type_name("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    cmd.help = true;
    cmd.help_text = app.help();
    return cmd;
  } catch (const CLI::ParseError& e) {
    throw UsageError{command_line::reason(e)};
  }
  if (!app.remaining().empty()) throw UsageError{command_line::unknown(app.remaining().front())};
  if (cmd.dir && cmd.dir->empty()) throw UsageError{"--dir: the directory name is empty"};
  if (cmd.line && cmd.line->empty()) throw UsageError{"--line: the device name is empty"};
  if (stream) {
    const auto count = command_line::parse_unsigned(*stream, 1, UINT64_MAX);
    if (!count) throw UsageError{"--stream: '" + *stream + "' is not a frame count of 1 or more"};
    cmd.stream_count = *count;
  }
  if (rate) {
    cmd.rate = command_line::parse_non_negative(*rate);
    if (!cmd.rate) throw UsageError{"--rate: '" + *rate + "' is not a rate of 0 or more frames a second"};
  }
  for (auto [name, text, slot] : {std::tuple{"--staff", &staff, &cmd.staff}, std::tuple{"--bay", &bay, &cmd.bay},
                                  std::tuple{"--status", &status, &cmd.status}})
    if (*text) *slot = byte_or_fail(name, **text);
  if (cmd.help) return cmd;
  if (cmd.dir && cmd.line) throw UsageError{"--dir and --line exclude each other: give one"};
  if (cmd.stream_count) {
    if (!cmd.positional.empty())
      throw UsageError{"unexpected argument '" + cmd.positional.front() +
                       "': --stream takes the values from --staff, --bay and --status"};
    return cmd;
  }
  const std::pair<const char*, bool> stream_only[] = {{"--rate", cmd.rate.has_value()},
                                                      {"--staff", cmd.staff.has_value()},
                                                      {"--bay", cmd.bay.has_value()},
                                                      {"--status", cmd.status.has_value()}};
  for (const auto& [flag, given] : stream_only)
    if (given) throw UsageError{std::string(flag) + " needs --stream N"};
  const char* names[] = {"STAFF", "BAY", "STATUS"};
  if (cmd.positional.size() < 3)
    throw UsageError{std::string("missing ") + names[cmd.positional.size()] +
                     ": give STAFF BAY STATUS, or --stream N"};
  if (cmd.positional.size() > 3)
    throw UsageError{"unexpected argument '" + cmd.positional[3] + "' after STAFF BAY STATUS"};
  for (std::size_t i = 0; i < 3; ++i) cmd.frame[i] = byte_or_fail(names[i], cmd.positional[i]);
  return cmd;
}

std::string pty_file_path(const std::string& dir) { return stationdir::path_in(dir, stationdir::kPtyNoteFile); }

// The line named in DIR/kadrun.pty: its first line, without the newline.
std::string station_line(const std::string& dir) {
  // Every failure in this function is a UsageError, because it happens before any frame has been
  // sent.
  const std::string path = pty_file_path(dir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gets its own message, since the usual reason is that the station is not
    // running.
    if (errno == ENOENT)
      throw UsageError{"no station line in " + dir +
                       ": " + stationdir::kPtyNoteFile + " not found; start kadrun first or give --line"};
    throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
  }
  std::string text(4096, '\0');
  ssize_t got;
  // Tries again when a signal interrupts the read. One read of up to 4096 bytes is all that is
  // used, which is ample for a device path.
  while ((got = ::read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  // Saved at once because close() may overwrite errno.
  const int read_error = errno;
  ::close(fd);
  if (got < 0) throw UsageError{"cannot read " + path + ": " + std::strerror(read_error)};
  text.resize(static_cast<std::size_t>(got));
  // Cuts at the first CR or LF, so a file with either line ending, or with none, gives the bare
  // path.
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  // Reached for an empty file and also for one whose first line is blank.
  if (text.empty()) throw UsageError{path + " is empty; is kadrun still starting?"};
  return text;
}

int run(const Command& cmd) {
  std::string device;
  auto check = serial::LineWriter::Check::any_terminal;
  if (cmd.line) {
    device = *cmd.line;
  } else {
    const std::string dir = cmd.dir.value_or(".");
    device = station_line(dir);
    // A kadrun.pty left behind by a station that died may name a terminal
    // that now belongs to someone's shell.
    check = serial::LineWriter::Check::refuse_interactive;
  }
  serial::LineWriter writer;
  std::string reason;
  if (!writer.open(device, check, &reason)) {
    if (cmd.line) throw UsageError{"--line: " + reason};
    throw UsageError{"line named in " + pty_file_path(cmd.dir.value_or(".")) + ": " + reason +
                     "; is kadrun still running there?"};
  }

  auto send = [&](uint8_t staff, uint8_t bay, uint8_t status) {
    const uint8_t frame[3] = {staff, bay, status};
    if (!writer.write_all(frame, sizeof frame, kStallTimeoutMs, &reason)) {
      messages::say(reason);
      return false;
    }
    return true;
  };

  if (!cmd.stream_count) {
    const auto [staff, bay, status] = cmd.frame;
    if (!send(staff, bay, status)) return kExitLineFailed;
    std::printf("sent %u %u %u to %s\n", staff, bay, status, device.c_str());
    return kExitSent;
  }

  const uint64_t count = *cmd.stream_count;
  const double rate = cmd.rate.value_or(kLineFramesPerSecond);
  const int64_t start = monotonic_ns();
  for (uint64_t i = 0; i < count; ++i) {
    // Each frame has its own due time from the start, so pacing errors do
    // not add up over a long stream.
    if (rate > 0 && i > 0) {
      const double due = static_cast<double>(start) + static_cast<double>(i) * 1e9 / rate;
      if (due < 9.0e18) sleep_until_ns(static_cast<int64_t>(due));
    }
    const uint8_t staff = cmd.staff.value_or(static_cast<uint8_t>(i % 256));
    const uint8_t bay = cmd.bay.value_or(static_cast<uint8_t>(i % 3));
    const uint8_t status = cmd.status.value_or(static_cast<uint8_t>(i % 256));
    if (!send(staff, bay, status)) {
      std::printf("sent %llu of %llu frames to %s\n", static_cast<unsigned long long>(i),
                  static_cast<unsigned long long>(count), device.c_str());
      return kExitLineFailed;
    }
    std::printf("sent %u %u %u\n", staff, bay, status);
  }
  const double seconds = static_cast<double>(monotonic_ns() - start) / 1e9;
  std::printf("sent %llu frames to %s in %.3f s", static_cast<unsigned long long>(count),
              device.c_str(), seconds);
  // The rate between frames: N frames span N - 1 intervals.
  if (count > 1 && seconds > 0)
    std::printf(" (%.1f frames/s)", static_cast<double>(count - 1) / seconds);
  std::printf("\n");
  return kExitSent;
}

}  // namespace

int main(int argc, char** argv) {
  messages::speak_as_program("kadrun-unit");
  try {
    const Command cmd = parse(argc, argv);
    if (cmd.help) {
      std::fputs(cmd.help_text.c_str(), stdout);
      return kExitSent;
    }
    return run(cmd);
  } catch (const UsageError& error) {
    return command_line::refuse(error.message);
  } catch (const std::exception& error) {
    messages::say(error.what());
    return kExitLineFailed;
  }
}

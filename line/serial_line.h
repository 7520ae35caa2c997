// The station's serial line to the logging unit: a device set to 9600 baud
// 8N1 raw, or a pseudo-terminal standing in for it.
//
// A reader thread takes every byte from the device as soon as it arrives
// and stamps it with its arrival time, so that bytes wait (in order, never
// lost silently) while the station is busy with a command.  A device that
// goes away is reported once and reopened as soon as it is back (looked
// for ten times a second); bytes it sent meanwhile are kept.  A device
// that is not there yet when the line opens is waited for the same way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/host.h"

namespace serial {

class SerialLine {
 public:
  static constexpr std::size_t kDefaultQueueLimit = std::size_t{1} << 20;

  // `queue_limit`: received bytes kept waiting at most; further bytes are
  // dropped (and reported) until the station takes some.
  explicit SerialLine(std::size_t queue_limit = kDefaultQueueLimit);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  // `device` set: opens and configures it.  Empty: opens a pseudo-terminal
  // whose slave side (pty_path()) the logging unit's bytes are written to.
  // Starts the reader thread.  Opening twice is an error.  A device that
  // cannot be opened now but may come (missing, unplugged, busy) is
  // waited for, and the open succeeds; it fails only for a device that
  // can never serve (no character device, no permission, no terminal).
  bool open(const std::string& device, std::string* reason);
  // Stops the reader thread and closes the device; queued bytes stay, and
  // how many is reported on stderr.
  void close();

  // The slave path in pseudo-terminal mode; empty otherwise.
  const std::string& pty_path() const { return pty_path_; }

  bool ready();
  // The oldest received byte; waits until one arrives or the monotonic
  // clock reaches `deadline_mono_ns` (false then).
  bool read(host::LineByte* out, int64_t deadline_mono_ns);
  // Bytes taken from the device so far, dropped ones included.
  uint64_t received_count() const { return received_.load(); }
  uint64_t dropped_count() const { return dropped_.load(); }

  // What keeps the line from working now, for the operator's screen:
  // empty while the device is open.
  std::string notice();

  // Called on the reader thread after new bytes were queued.
  void set_wake(std::function<void()> wake);

 private:
  bool open_device(std::string* reason, bool first);
  void report_untaken();
  bool open_pty(std::string* reason);
  void run();
  void lose(const std::string& why);
  void set_notice(std::string text);
  void queue_bytes(const uint8_t* data, std::size_t n, int64_t mono, int64_t wall);
  void report_drops(bool force);

  const std::size_t queue_limit_;
  std::string device_;    // empty in pseudo-terminal mode
  std::string pty_path_;
  int fd_ = -1;           // device or pty master; -1 while lost
  int pty_slave_fd_ = -1; // held so the master never sees a hang-up
  int wake_pipe_[2] = {-1, -1};
  std::thread reader_;
  bool lost_ = false;     // reader thread only

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<host::LineByte> queue_;
  std::function<void()> wake_;
  std::string notice_;
  bool waiting_first_ = false;  // reader thread only, after open()
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> dropped_{0};
  uint64_t drops_unreported_ = 0;   // reader thread only
  int64_t last_drop_report_ns_ = 0; // reader thread only
};

}  // namespace serial

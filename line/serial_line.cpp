#include "line/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/clock.h"
#include "line/device_access.h"
#include "line/tty.h"
#include "messages/messages.h"
#include "messages/shown_value.h"

namespace serial {

namespace {

using host::kNsPerSecond;
// A lost device is looked for ten times a second, so that a unit plugged
// back in is noticed before it has sent much.
constexpr int64_t kRetryNs = kNsPerSecond / 10;

// Errors after which the device may still come: not there (yet), not
// answering, in use.  A path that is no character device, a permission
// refused or a device that is no terminal never mends by waiting.
bool may_come(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case EIO:
    case EBUSY:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::string device_reason(const char* what, const std::string& device, int err) {
  return std::string(what) + " serial device '" + messages::shown(device) +
         "' (setting 'serial' / flag --serial): " + std::strerror(err);
}

}  // namespace

SerialLine::SerialLine(std::size_t queue_limit) : queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

SerialLine::~SerialLine() { close(); }

bool SerialLine::open(const std::string& device, std::string* reason) {
  if (reader_.joinable()) {
    *reason = "serial line is already open";
    return false;
  }
  device_ = device;
  lost_ = false;
  waiting_first_ = false;
  set_notice("");
  bool opened = device_.empty() ? open_pty(reason) : open_device(reason, true);
  const int err = errno;
  if (!opened && !device_.empty() && may_come(err)) {
    // Not there yet (an adapter not plugged in): waited for as a device
    // that went away, and opened when it comes.
    messages::sayf("%s; waiting for it", reason->c_str());
    lost_ = true;
    waiting_first_ = true;
    set_notice("Waiting for serial device " + messages::shown(device_) + ": " + std::strerror(err) + ".");
    opened = true;
  }
  if (!opened) return false;
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *reason = std::string("cannot start the serial line reader: ") + std::strerror(errno);
    close();
    return false;
  }
  reader_ = std::thread([this] { run(); });
  return true;
}

bool SerialLine::open_device(std::string* reason, bool first) {
  const int fd = open_tty(device_, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    *reason = device_reason("cannot open", device_, err) + access_hint(device_, err);
    errno = err;
    return false;
  }
  if (!set_raw_9600_8n1(fd)) {
    const int err = errno;
    *reason = device_reason("cannot configure", device_, err);
    ::close(fd);
    errno = err;
    return false;
  }
  if (!raise_dtr_rts(fd)) {
    const int err = errno;
    *reason = device_reason("cannot raise DTR/RTS on", device_, err);
    ::close(fd);
    errno = err;
    return false;
  }
  // Bytes from before the station started mean nothing; bytes waiting after
  // a reconnect are frames the unit sent meanwhile, and are kept.
  if (first) flush_input(fd);
  fd_ = fd;
  return true;
}

bool SerialLine::open_pty(std::string* reason) {
  PtyPair pair;
  const char* step = "";
  if (!open_pty_pair(&pair, &step)) {
    *reason = std::string("cannot open a pseudo-terminal for the serial line (") + step +
              "): " + std::strerror(errno);
    return false;
  }
  fd_ = pair.master;
  pty_slave_fd_ = pair.slave;  // held so the master never sees a hang-up
  pty_path_ = pair.slave_path;
  return true;
}

void SerialLine::close() {
  const bool was_open = reader_.joinable();
  if (was_open) {
    const char stop = 1;
    while (::write(wake_pipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  for (int* fd : {&fd_, &pty_slave_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (drops_unreported_ > 0) report_drops(true);
  if (was_open) report_untaken();
}

void SerialLine::report_untaken() {
  std::size_t waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting = queue_.size();
  }
  // Ending is never held up for them, but they are not dropped unsaid.
  if (waiting == 0) return;
  messages::sayf("serial line: %zu received byte%s (%zu frame%s) not taken at the end", waiting,
                 waiting == 1 ? "" : "s", (waiting + 2) / 3, (waiting + 2) / 3 == 1 ? "" : "s");
}

bool SerialLine::ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !queue_.empty();
}

bool SerialLine::read(host::LineByte* out, int64_t deadline_mono_ns) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      *out = queue_.front();
      queue_.pop_front();
      return true;
    }
    const int64_t now = host::monotonic_ns();
    if (now >= deadline_mono_ns) return false;
    // Waits in slices so that a far deadline cannot overflow the clock maths.
    const int64_t until = std::min(deadline_mono_ns, now + 60 * kNsPerSecond);
    arrived_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
  }
}

void SerialLine::set_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
}

void SerialLine::queue_bytes(const uint8_t* data, std::size_t n, int64_t mono, int64_t wall) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      if (queue_.size() < queue_limit_) {
        queue_.push_back(host::LineByte{data[i], mono, wall});
      } else {
        // The oldest bytes are the start of frames already under way, so the
        // newest go: the station's framing stays right up to the gap.
        ++drops_unreported_;
        ++dropped_;
      }
    }
    wake = wake_;
  }
  received_ += n;
  arrived_.notify_all();
  if (wake) wake();
}

void SerialLine::report_drops(bool force) {
  if (drops_unreported_ == 0) return;
  const int64_t now = host::monotonic_ns();
  bool room;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    room = queue_.size() < queue_limit_;
  }
  // One message per burst: when the queue has room again, or once a second
  // while it stays full.
  if (!force && !room && now - last_drop_report_ns_ < kNsPerSecond) return;
  messages::sayf("serial line: receive queue full, %llu bytes dropped",
               static_cast<unsigned long long>(drops_unreported_));
  drops_unreported_ = 0;
  last_drop_report_ns_ = now;
}

void SerialLine::set_notice(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  notice_ = std::move(text);
}

std::string SerialLine::notice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notice_;
}

void SerialLine::lose(const std::string& why) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lost_ = true;
  if (device_.empty()) {
    // Cannot happen while we hold the slave; if it does, the line stays silent.
    messages::sayf("serial line (pseudo-terminal %s) failed: %s", pty_path_.c_str(),
                 why.c_str());
  } else {
    messages::sayf("serial line '%s' lost: %s; waiting for it to come back", messages::shown(device_).c_str(),
                   why.c_str());
    set_notice("Serial line " + messages::shown(device_) + " lost (" + why + "); waiting for it.");
  }
}

void SerialLine::run() {
  int64_t last_attempt = host::monotonic_ns();
  uint8_t buffer[4096];
  for (;;) {
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    const bool retrying = lost_ && !device_.empty();
    int timeout = -1;
    if (retrying) {
      const int64_t wait = last_attempt + kRetryNs - host::monotonic_ns();
      timeout = static_cast<int>(std::clamp<int64_t>(wait / 1'000'000 + 1, 0, kRetryNs / 1'000'000));
    }
    if (drops_unreported_ > 0) timeout = timeout < 0 ? 250 : std::min(timeout, 250);
    const nfds_t count = fd_ >= 0 ? 2 : 1;
    const int n = ::poll(fds, count, timeout);
    if (n < 0 && errno != EINTR) {
      // Should not happen; sleep instead of spinning.
      ::usleep(100'000);
      continue;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) return;

    if (fd_ >= 0 && n > 0 && fds[1].revents != 0) {
      if (fds[1].revents & POLLIN) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        const int err = errno;
        if (got > 0) {
          queue_bytes(buffer, static_cast<std::size_t>(got), host::monotonic_ns(),
                      host::wall_ns());
        } else if (got == 0) {
          lose("end of file");
        } else if (err != EAGAIN && err != EINTR) {
          lose(std::strerror(err));
        }
      } else if (fds[1].revents & POLLNVAL) {
        lose("device closed");
      } else if (fds[1].revents & (POLLHUP | POLLERR)) {
        lose(fds[1].revents & POLLERR ? "device error" : "hang-up");
      }
      if (lost_) last_attempt = host::monotonic_ns();
    }

    if (retrying && host::monotonic_ns() - last_attempt >= kRetryNs) {
      last_attempt = host::monotonic_ns();
      std::string ignored;  // the same failure again and again is not news
      if (open_device(&ignored, false)) {
        lost_ = false;
        messages::sayf(waiting_first_ ? "serial device '%s' is there now; the line is open" : "serial line '%s' is back",
                       messages::shown(device_).c_str());
        waiting_first_ = false;
        set_notice("");
      }
    }
    report_drops(false);
  }
}

}  // namespace serial

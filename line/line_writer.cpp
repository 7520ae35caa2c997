/*
 * Writes bytes to a terminal device without blocking for ever. open() checks the device first,
 * then changes its settings, then makes it non-blocking; a failure at any step closes the
 * descriptor again. write_all() relies on that non-blocking mode: it writes until the line is
 * full, waits in poll() for room, and gives up once a whole stall period passes without progress.
 */
#include "line/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/clock.h"
#include "line/tty.h"
#include "messages/shown_value.h"

namespace serial {

namespace {

int64_t monotonic_ms() { return host::monotonic_ns() / host::kNsPerMs; }

}  // namespace

LineWriter::~LineWriter() { close(); }

bool LineWriter::open(const std::string& device, Check check, std::string* reason) {
  // Opening again closes the earlier line first, so an object holds at most one descriptor.
  close();
  auto fail = [&](const std::string& what, int err) {
    *reason = what + " '" + messages::shown(device) + "': " + std::strerror(err);
    close();
    return false;
  };
  fd_ = open_tty(device, O_WRONLY);
  if (fd_ < 0) return fail("cannot open line", errno);
  device_ = device;

  bool is_terminal = false;
  // This only reads the settings, so a device refused below keeps the ones it had.
  const bool interactive = is_interactive(fd_, &is_terminal);
  if (!is_terminal) {
    *reason = "'" + messages::shown(device) + "' is not a terminal";
    close();
    return false;
  }
  if (check == Check::refuse_interactive && interactive) {
    *reason = "'" + messages::shown(device) + "' is an interactive terminal, not a station line";
    close();
    return false;
  }
  if (!set_raw_9600_8n1(fd_) && !is_pseudo_terminal(fd_)) return fail("cannot set raw 9600 8N1 on line", errno);

  // Writes wait in poll() instead, so a reader that stops reading cannot
  // block the writer for ever.
  const int flags = ::fcntl(fd_, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("cannot set non-blocking writes on line", errno);
  return true;
}

void LineWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineWriter::write_all(const uint8_t* data, std::size_t n, int stall_timeout_ms,
                           std::string* reason) {
  if (fd_ < 0) {
    *reason = "line is not open";
    return false;
  }
  std::size_t done = 0;
  int64_t stall_deadline = monotonic_ms() + stall_timeout_ms;
  while (done < n) {
    const ssize_t wrote = ::write(fd_, data + done, n - done);
    if (wrote > 0) {
      done += static_cast<std::size_t>(wrote);
      // Progress restarts the clock, so the limit is on silence, not on the total: with 500 ms, a
      // line that takes some bytes every 400 ms does not time out.
      stall_deadline = monotonic_ms() + stall_timeout_ms;
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *reason = "cannot write to line '" + messages::shown(device_) + "': " + std::strerror(errno);
      return false;
    }
    // Reached when the line is full or took zero bytes.
    const int64_t left_ms = stall_deadline - monotonic_ms();
    if (left_ms <= 0) {
      *reason = "line '" + messages::shown(device_) + "' took no bytes for " + std::to_string(stall_timeout_ms) +
                " ms (is its reader still reading?)";
      return false;
    }
    pollfd pfd{fd_, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left_ms));
    if (ready < 0 && errno != EINTR) {
      *reason = "cannot wait for line '" + messages::shown(device_) + "': " + std::strerror(errno);
      return false;
    }
    // A timeout or a signal passes this check and leads to another write(); the deadline test
    // above is what ends the loop.
    if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      *reason = "line '" + messages::shown(device_) + "' hung up";
      return false;
    }
  }
  return true;
}

}  // namespace serial

/*
 * Opens terminal devices and pseudo-terminal pairs and sets their modes through termios.
 * open_pty_pair() builds on open_tty() and set_raw_9600_8n1(), so its slave gets the same mode as
 * a real port, and it undoes its work when a step fails. EchoOff works on standard input alone.
 */
#include "line/tty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace serial {

int open_tty(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), extra_flags | O_NOCTTY | O_CLOEXEC);
}

bool set_raw_9600_8n1(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  if (::cfsetispeed(&tio, B9600) != 0 || ::cfsetospeed(&tio, B9600) != 0) return false;
  // CSIZE is a mask over the size bits, so it is cleared before CS8 goes in. CLOCAL, set next,
  // makes the line ignore carrier status.
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool raise_dtr_rts(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIS, &lines) == 0) return true;
  // These errors count as having no modem lines to raise; another one, such as EIO, is a real
  // failure.
  return errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP;
}

void flush_input(int fd) { ::tcflush(fd, TCIFLUSH); }

bool is_interactive(int fd, bool* is_terminal) {
  termios tio{};
  *is_terminal = ::tcgetattr(fd, &tio) == 0;
  // One flag is enough: a terminal with echo off but ICANON still on counts as interactive.
  return *is_terminal && (tio.c_lflag & (ECHO | ICANON | ISIG)) != 0;
}

bool is_pseudo_terminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int dev_major = major(st.st_rdev);
  return dev_major >= 136 && dev_major <= 143;
}

bool open_pty_pair(PtyPair* pair, const char** failed_step) {
  *pair = PtyPair{};
  auto fail = [&](const char* step) {
    // Kept aside because closing the pair may overwrite the errno the caller reports.
    const int err = errno;
    close_pty_pair(pair);
    *failed_step = step;
    errno = err;
    return false;
  };
  pair->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pair->master < 0) return fail("posix_openpt");
  if (::grantpt(pair->master) != 0) return fail("grantpt");
  if (::unlockpt(pair->master) != 0) return fail("unlockpt");
  char name[256] = {};
  if (::ptsname_r(pair->master, name, sizeof name) != 0) return fail("ptsname");
  const int flags = ::fcntl(pair->master, F_GETFL);
  if (flags < 0 || ::fcntl(pair->master, F_SETFL, flags | O_NONBLOCK) != 0) return fail("fcntl");
  pair->slave = open_tty(name, O_RDWR);
  if (pair->slave < 0) return fail("open slave");
  if (!set_raw_9600_8n1(pair->slave)) return fail("set line mode");
  pair->slave_path = name;
  return true;
}

// Closes only the ends that are open, so it also serves a half-built pair; the reset to -1 makes a
// second call do nothing.
void close_pty_pair(PtyPair* pair) {
  if (pair->slave >= 0) ::close(pair->slave);
  if (pair->master >= 0) ::close(pair->master);
  *pair = PtyPair{};
}

struct EchoOff::Saved {
  termios settings{};
};

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff() {
  termios now{};
  if (!input_is_terminal() || tcgetattr(STDIN_FILENO, &now) != 0) return;
  saved_ = new Saved{now};
  termios quiet = now;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // ECHONL works only together with ICANON, which is left as it was.
  quiet.c_lflag |= ECHONL;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

EchoOff::~EchoOff() {
  if (saved_ == nullptr) return;
  // TCSAFLUSH also discards input typed but not yet read.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
  delete saved_;
}

}  // namespace serial

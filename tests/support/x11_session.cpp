/*
 * Starts an Xvfb server, drives and photographs it through shell tools, and runs the tested
 * program as a child process. The session learns its display from the server, and the test passes
 * that to the program. Both classes own a child process id and reap it, with -1 marking a server
 * that is gone or a program whose status is not yet known.
 */
#include "support/x11_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testing_host {

namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Counts the zero bits below the mask: 0x00ff00 gives 8. An empty mask gives 0 instead of looping
// forever.
int shift_of(uint32_t mask) {
  int s = 0;
  while (mask != 0 && (mask & 1u) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

}  // namespace

X11Session::X11Session(int width, int height) {
  // Xvfb picks a free display number itself and writes it to the pipe once
  // it listens: two tests choosing numbers on their own could both believe
  // one server to be theirs.
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  xvfb_ = fork();
  if (xvfb_ == 0) {
    ::close(fds[0]);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string fd = std::to_string(fds[1]);
    // -noreset keeps the server from resetting when its last client leaves, as the short-lived
    // xdotool probe does.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  ::close(fds[1]);
  if (xvfb_ < 0) {
    ::close(fds[0]);
    return;
  }
  // The parent's write end is closed by now, so a server that dies before writing ends the read
  // and leaves the number empty.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
    display_ = ":" + number;
    // Up means the child still runs and a client can connect to it.
    auto up = [&] { return waitpid(xvfb_, nullptr, WNOHANG) == 0 && run("xdotool getmouselocation >/dev/null 2>&1") == 0; };
    if (eventually(up)) return;
  }
  kill(xvfb_, SIGTERM);
  waitpid(xvfb_, nullptr, 0);
  // Makes ok() false and keeps the destructor from signalling this process id.
  xvfb_ = -1;
}

X11Session::~X11Session() {
  if (xvfb_ > 0) {
    kill(xvfb_, SIGTERM);
    waitpid(xvfb_, nullptr, 0);
  }
}

void X11Session::kill_server() {
  if (xvfb_ <= 0) return;
  kill(xvfb_, SIGTERM);
  waitpid(xvfb_, nullptr, 0);
  xvfb_ = -1;
}

// The command goes through the shell, where the DISPLAY prefix reaches just the first command of a
// pipeline or list. Returns -1 if the shell can't be started or dies by a signal.
int X11Session::run(const std::string& command, std::string* output) {
  const std::string full = "DISPLAY=" + display_ + " " + command;
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Screenshot X11Session::screenshot() {
  std::string xwd;
  // 100 bytes cover the fixed header fields read below.
  if (run("xwd -root -silent", &xwd) != 0 || xwd.size() < 100) throw std::runtime_error("xwd failed");
  const auto* d = reinterpret_cast<const uint8_t*>(xwd.data());
  auto field = [&](int i) { return be32(d + 4 * i); };
  const uint32_t header_size = field(0), format = field(2), width = field(4), height = field(5);
  const uint32_t byte_order = field(7), bpp = field(11), bytes_per_line = field(12);
  const uint32_t red = field(14), green = field(15), blue = field(16), ncolors = field(19);
  if (format != 2 || (bpp != 32 && bpp != 24))
    throw std::runtime_error("unexpected xwd format " + std::to_string(format) + "/" + std::to_string(bpp) + " size " + std::to_string(xwd.size()));
  // Pixels follow the header and a 12-byte entry per colour: a header of 160 with 256 colours puts
  // them at 3232.
  const size_t data = header_size + size_t{ncolors} * 12;
  if (xwd.size() < data + size_t{bytes_per_line} * height) throw std::runtime_error("short xwd image");
  Screenshot shot;
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  shot.rgb.resize(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t step = bpp / 8;
      const uint8_t* p = d + data + size_t{y} * bytes_per_line + size_t{x} * step;
      // Byte order 0 puts the lowest byte first: 33 22 11 00 becomes 0x00112233, and a red mask of
      // 0xff0000 then yields 0x11.
      uint32_t v = 0;
      for (size_t b = 0; b < step; ++b)
        v |= uint32_t{p[b]} << (8 * (byte_order == 0 ? b : step - 1 - b));
      const uint32_t r = (v & red) >> shift_of(red), g = (v & green) >> shift_of(green), b = (v & blue) >> shift_of(blue);
      shot.rgb[size_t{y} * width + x] = (r << 16) | (g << 8) | b;
    }
  }
  return shot;
}

Program::Program(const std::string& display, const std::vector<std::string>& argv, const std::string& stderr_path) {
  pid_ = fork();
  if (pid_ == 0) {
    setenv("DISPLAY", display.c_str(), 1);
    // The station's own code is checked by the sanitizers; the X and SDL
    // libraries keep allocations until exit, which is no leak of ours.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Truncated at each start, so the file holds one run's errors.
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so the first argument must be a path to the binary.
    execv(args[0], args.data());
    _exit(127);
  }
}

// running() comes first, so a process already reaped is not signalled.
Program::~Program() {
  if (running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Polls without blocking and reaps the child once; the stored status then keeps later calls from
// waiting on that id again. Death by a signal is stored as 128 plus its number, so SIGKILL gives
// 137.
bool Program::running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

// On a timeout the program is left running and the status is still -1.
int Program::wait(double seconds) {
  eventually([&] { return !running(); }, seconds);
  return status_;
}

}  // namespace testing_host

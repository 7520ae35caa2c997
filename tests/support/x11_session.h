// A real X server (Xvfb) for end-to-end tests of the station binary: the
// program runs in a real window, gets real keys and clicks through
// xdotool, and the test reads a real screenshot (xwd).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_host {

// How long a test waits for the X server, the station or a tool to reach a
// state: far above what they need even on a loaded two-core machine with
// the sanitizers, since a wait ends as soon as its condition holds.
constexpr double kPatienceSeconds = 60;

struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB, rows top to bottom
  uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
};

class X11Session {
 public:
  X11Session(int width, int height);
  ~X11Session();
  bool ok() const { return xvfb_ > 0; }
  const std::string& display() const { return display_; }

  // Runs a command with DISPLAY set; returns its exit status and output.
  int run(const std::string& command, std::string* output = nullptr);
  Screenshot screenshot();
  // Ends the X server while its clients run: their connection is gone.
  void kill_server();

 private:
  pid_t xvfb_ = -1;
  std::string display_;
};

// A program started in the background with DISPLAY set.
class Program {
 public:
  Program(const std::string& display, const std::vector<std::string>& argv, const std::string& stderr_path);
  ~Program();
  // Waits up to `seconds` for the program to end; its exit status, or -1.
  int wait(double seconds = kPatienceSeconds);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls `ready` every 20 ms for up to `seconds`.
template <class F>
bool eventually(F ready, double seconds = kPatienceSeconds);

}  // namespace testing_host

#include <chrono>
#include <thread>

template <class F>
bool testing_host::eventually(F ready, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// A real X server (Xvfb) for end-to-end tests of the station binary: the
// program runs in a real window, gets real keys and clicks through
// xdotool, and the test reads a real screenshot (xwd).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace testing_host {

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

}  // namespace testing_host

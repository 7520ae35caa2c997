// A host whose keys, mouse, line bytes and clock a test controls.
//
// The station runs on a thread of its own.  Whenever it has nothing to do
// (it idles with no new input, or waits for a key that is not there) it
// stops, and settle() returns to the test, which then looks at the frame,
// adds input and settles again.  exit() ends the station thread and keeps
// the status instead of ending the test process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/mouse_driver.h"

namespace serial {
class SerialLine;
}

namespace testing_host {

struct Tone {
  unsigned hz;
  unsigned ms;
};

// The scripted clock's start instant: local (UTC) 9:05:07 on 3 March 2004.
struct ClockInstant {
  int year, month, day, hour, minute, second;
};
inline constexpr ClockInstant kScriptedClockStart{2004, 3, 3, 9, 5, 7};

// Every port: the station under test reaches nothing else.
class ScriptedHost : public host::Display,
                     public host::Console,
                     public host::Line,
                     public host::Clock,
                     public host::Process {
 public:
  struct Options {
    bool display = true;        // false: no display can be opened
    bool mouse = true;          // false: no mouse driver answers
    bool line_ok = true;        // false: the serial device cannot be opened
    bool real_line = false;     // true: a real pseudo-terminal and the real clock
  };
  ScriptedHost();
  explicit ScriptedHost(Options options);
  ~ScriptedHost() override;
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  // --- test side ---
  // Runs `body` (normally the station's start-up) on the station thread and
  // settles.
  void run(std::function<void()> body);
  // Waits until the station has nothing to do or has ended.
  void settle();
  bool finished();
  int exit_status();  // -1 while running

  void key(int code);
  void keys(const std::string& text);
  void move(int x, int y);
  void press(int bit = 1);
  void release(int bit = 1);
  void click(int x, int y, int bit = 1);  // press and release between two reads
  // Bytes arriving on the line now (scripted clock); real_line: written to the pty.
  void line_bytes(std::initializer_list<int> bytes);
  void line_bytes(const std::vector<uint8_t>& bytes);
  // Real line only: waits until the station's line has received `count`
  // bytes in all.
  void wait_line_received(uint64_t count);
  // What the line says keeps it from working, as the station polls it
  // (real_line: the real line's own notice).
  void set_line_notice(std::string text);
  const std::string& pty_path() const { return pty_path_; }

  // Scripted clock: wall time in seconds since the epoch, read as local time
  // in UTC so that tests do not depend on the machine's zone.
  void set_clock(int year, int month, int day, int hour, int minute, int second);
  void advance_ms(int64_t ms);
  int64_t wall_ns();

  int mouse_counter();
  bool pointer_visible();
  std::vector<Tone> tones();
  std::string display_reason = "no display in this test";

  // --- host side ---
  bool open_display(const host::Frame& frame, std::string* reason) override;
  void close_display() override;
  void frame_changed() override {}
  bool key_waiting() override;
  int read_key() override;
  void mouse_call(const host::Regs& in, host::Regs* out) override;
  bool line_open(std::string* reason) override;
  bool line_ready() override;
  bool line_read(host::LineByte* out, int64_t deadline_mono_ns) override;
  std::string line_notice() override;
  void sound(unsigned hz) override;
  void nosound() override;
  void delay(unsigned ms) override;
  int64_t mono_ns() override;
  host::LocalTime local_time(int64_t wall_ns) override;
  void idle(unsigned ms) override;
  [[noreturn]] void exit(int status) override;

  bool display_open() { return display_open_; }

 private:
  struct Shutdown {};
  void wait_for_input(std::unique_lock<std::mutex>& lock);
  void input_arrived();  // with the lock held

  Options options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread station_;
  bool running_ = false;
  bool waiting_ = false;
  bool shutdown_ = false;
  int status_ = -1;
  uint64_t input_gen_ = 1, seen_gen_ = 0;

  std::deque<int> keys_;
  host::MouseDriver mouse_;
  std::deque<host::LineByte> line_;
  std::string line_notice_;
  int64_t mono_ = 1'000'000'000, wall_ = 0;
  unsigned tone_hz_ = 0;
  std::vector<Tone> tones_;
  bool display_open_ = false;

  std::unique_ptr<serial::SerialLine> real_line_;
  int pty_writer_ = -1;
  std::string pty_path_;
};

}  // namespace testing_host

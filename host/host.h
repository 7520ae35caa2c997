// The seam between the station and the machine it runs on.
//
// The station reaches every machine service through the few ports below
// (display; keyboard, mouse and speaker; serial line; clock; process exit),
// installed with install().  Production installs the SDL backend, the line
// library and the system clock; the tests install a scripted host that
// controls keys, clicks, line bytes and the clock, or only the port a test
// needs.
#pragma once

#include <cstdint>
#include <string>

#include "files/files.h"

namespace host {

// Register block of a mouse driver call (the DOS int 0x33 convention):
// AX selects the function, BX/CX/DX carry arguments and results.
struct Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, cflag = 0, flags = 0;
};

struct LocalTime {
  int hour = 0, minute = 0, second = 0;  // 0-23, 0-59, 0-60
  int day = 1, month = 1, year = 1970;   // 1-31, 1-12, full year
};

// One byte received on the serial line with the moment it reached the
// station: `mono_ns` on the monotonic clock (for gaps between bytes),
// `wall_ns` on the real-time clock (for the attendance time stamp).
struct LineByte {
  uint8_t value = 0;
  int64_t mono_ns = 0;
  int64_t wall_ns = 0;
};

// The ports the station reaches the machine through, one per concern.
// Production wires the SDL backend (display, console), the line library
// (line), the system clock and the program's exit together in main.cpp;
// a test installs only the ports the code under test uses.

// What a display shows: `width`*`height` palette indexes, rows top to
// bottom, and the 16 colours (0xRRGGBB) they index.  Both are read again
// at every showing, so the display keeps no copy of either.
struct Frame {
  static constexpr int kColours = 16;
  const uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  const uint32_t* palette = nullptr;  // kColours entries
};

class Display {
 public:
  virtual ~Display() = default;
  // Opens a window showing `frame`.  Returns false with a reason when no
  // display can be opened.
  virtual bool open_display(const Frame& frame, std::string* reason) = 0;
  virtual void close_display() = 0;
  // Tells the display that the frame changed; it is shown at the next
  // chance (throttled to about 60 per second).
  virtual void frame_changed() = 0;
};

// The operator's side: keyboard, mouse driver and speaker, and the waits
// that keep them answered.
class Console {
 public:
  virtual ~Console() = default;
  // True when a key code is waiting; never waits.
  virtual bool key_waiting() = 0;
  // Waits for and returns one key code (see keys.h); a function or cursor
  // key gives 0 and then its PC scan code on the next read.
  virtual int read_key() = 0;
  // Mouse driver (int 0x33 functions 0, 1, 2, 3, 7, 8).
  virtual void mouse_call(const Regs& in, Regs* out) = 0;
  virtual void sound(unsigned hz) = 0;
  virtual void nosound() = 0;
  virtual void delay(unsigned ms) = 0;
  // A polling loop that found nothing to do calls this: the console may
  // wait up to `ms` for the next key, mouse or line event (the shared
  // waker ends the wait) instead of spinning.
  virtual void idle(unsigned ms) = 0;
};

// The serial line to the logging unit.
class Line {
 public:
  virtual ~Line() = default;
  // Configures the line (9600 baud, 8N1, raw, DTR/RTS on, input flushed).
  // Returns false with a one-line reason when the device cannot be used.
  virtual bool line_open(std::string* reason) = 0;
  // True when a received byte is waiting; never waits.
  virtual bool line_ready() = 0;
  // Takes the oldest received byte.  Waits until one arrives or until the
  // monotonic clock passes `deadline_mono_ns`; returns false on time-out.
  virtual bool line_read(LineByte* out, int64_t deadline_mono_ns) = 0;
  // What keeps the line from working now (a device it waits for), for the
  // operator; empty while it works.
  virtual std::string line_notice() { return {}; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t mono_ns() = 0;
  virtual LocalTime local_time(int64_t wall_ns) = 0;
};

class Process {
 public:
  virtual ~Process() = default;
  // Ends the program with `status`.  A test's process port throws instead,
  // so that the test sees the status without its process ending.
  [[noreturn]] virtual void exit(int status) = 0;
};

// What must go on while a port waits: the window's events handled and the
// screen redrawn.  The console's backend provides it to the line.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Handles what has come; never waits.
  virtual void pump() = 0;
  // Waits up to `ms` for an event or the shared waker, then pumps.
  virtual void wait_for_event(int64_t ms) = 0;
};

struct Ports {
  Display* display = nullptr;
  Console* console = nullptr;
  Line* line = nullptr;
  Clock* clock = nullptr;
  Process* process = nullptr;
  // The station directory, held open; none installed: the current directory.
  const files::Dir* dir = nullptr;
};

// How long a polling loop that found nothing to do lets the host wait.
// The host wakes at once for a key, a click or a line byte, so a long wait
// costs no response time and keeps an idle station cheap.
inline constexpr unsigned kIdleWaitMs = 50;

// The ports in use, replaced whole.  Using a port that is not installed is
// a programming error, reported before the program aborts.
void install(const Ports& ports);
const Ports& installed();
Display& display();
Console& console();
Line& line();
Clock& clock();
Process& process();
const files::Dir& station_dir();

}  // namespace host

// The console services under the names the station's routines use.
inline bool kbhit() { return host::console().key_waiting(); }
inline int getch() { return host::console().read_key(); }
inline void sound(unsigned hz) { host::console().sound(hz); }
inline void nosound() { host::console().nosound(); }
inline void delay(unsigned ms) { host::console().delay(ms); }

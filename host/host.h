// The one seam between the station and the machine it runs on.
//
// The station reaches every platform service (display, keyboard, mouse
// driver, serial line, speaker, clock, process exit) through the Host
// installed with set_host().  Production installs the SDL/termios host
// (sdl_host.h); the tests install a scripted host that controls keys,
// clicks, line bytes and the clock.
#pragma once

#include <cstdint>
#include <string>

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

class Host {
 public:
  virtual ~Host() = default;

  // --- display ---------------------------------------------------------
  // Opens a window showing `frame` (width*height palette indexes, rows top
  // to bottom).  Returns false with a reason when no display can be opened.
  virtual bool open_display(const uint8_t* frame, int width, int height,
                            std::string* reason) = 0;
  virtual void close_display() = 0;
  // Tells the display that the frame changed; it is shown at the next
  // chance (throttled to about 60 per second).
  virtual void frame_changed() = 0;

  // --- keyboard --------------------------------------------------------
  // True when a key code is waiting; never waits.
  virtual bool key_waiting() = 0;
  // Waits for and returns one key code: the character for a printable key,
  // 1-26 Ctrl+A..Z, 13 Enter, 8 Backspace, 27 ESC, 9 Tab; a function or
  // cursor key gives 0 and then its PC scan code on the next read.
  virtual int read_key() = 0;

  // --- mouse driver (int 0x33 functions 0, 1, 2, 3, 7, 8) ---------------
  virtual void mouse_call(const Regs& in, Regs* out) = 0;

  // --- serial line -----------------------------------------------------
  // Configures the line (9600 baud, 8N1, raw, DTR/RTS on, input flushed).
  // Returns false with a one-line reason when the device cannot be used.
  virtual bool line_open(std::string* reason) = 0;
  // True when a received byte is waiting; never waits.
  virtual bool line_ready() = 0;
  // Takes the oldest received byte.  Waits until one arrives or until the
  // monotonic clock passes `deadline_mono_ns`; returns false on time-out.
  virtual bool line_read(LineByte* out, int64_t deadline_mono_ns) = 0;

  // --- speaker, time, process ------------------------------------------
  virtual void sound(unsigned hz) = 0;
  virtual void nosound() = 0;
  virtual void delay(unsigned ms) = 0;
  virtual int64_t mono_ns() = 0;
  virtual LocalTime local_time(int64_t wall_ns) = 0;
  // A polling loop that found nothing to do calls this: the host may wait
  // up to `ms` for the next key, mouse or line event instead of spinning.
  virtual void idle(unsigned ms) = 0;
  // Ends the program with `status`.  The scripted host throws instead, so
  // that a test sees the status without its process ending.
  [[noreturn]] virtual void exit(int status) = 0;
};

// How long a polling loop that found nothing to do lets the host wait.
// The host wakes at once for a key, a click or a line byte, so a long wait
// costs no response time and keeps an idle station cheap.
inline constexpr unsigned kIdleWaitMs = 50;

// The host in use.  Using it before set_host() is a programming error.
Host& current();
void set_host(Host* h);

}  // namespace host

// The console services under the names the station's routines use.
inline bool kbhit() { return host::current().key_waiting(); }
inline int getch() { return host::current().read_key(); }
inline void sound(unsigned hz) { host::current().sound(hz); }
inline void nosound() { host::current().nosound(); }
inline void delay(unsigned ms) { host::current().delay(ms); }

// The production host: an SDL window for the display, keyboard and mouse,
// SDL audio for the speaker: the display and console ports.  Its parts
// live apart: the window (window.h), the keys (keyboard.h), the speaker
// (speaker.h), the signals that end the station (quit_signals.h) and Xlib's
// error handlers (x11_errors.h); this class keeps the queues and the waits.
//
// Everything except a signal watcher runs on the station's thread.  Events
// are drained into the host's own queues on every call that pumps, so keys
// and clicks are never lost while the station is busy, and the window is
// redrawn at most about 60 times a second and only after the frame changed.
//
// One SdlHost per process: it owns the SIGINT, SIGTERM and SIGHUP handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "host/host.h"
#include "host/mouse_driver.h"
#include "host/waker.h"
#include "sdl/keyboard.h"
#include "sdl/quit_signals.h"
#include "sdl/speaker.h"
#include "sdl/window.h"

// SDL's types are only named here, so that the program wiring the host
// together needs no SDL header.
union SDL_Event;

namespace sdl {

class SdlHost : public host::Display, public host::Console, public host::EventLoop {
 public:
  struct Options {
    int scale = 0;            // window scale 1..8; 0: chosen from the screen
    bool mouse = true;        // false: as if no mouse were attached
    bool fullscreen = false;  // the whole screen, at the largest scale that fits
  };

  // `waker` ends every wait of this host; the line wakes it too.
  SdlHost(const Options& options, host::Waker& waker);
  ~SdlHost() override;
  SdlHost(const SdlHost&) = delete;
  SdlHost& operator=(const SdlHost&) = delete;

  bool open_display(const host::Frame& frame, std::string* reason) override;
  void close_display() override;
  void frame_changed() override;

  bool key_waiting() override;
  int read_key() override;

  void mouse_call(const host::Regs& in, host::Regs* out) override;

  void sound(unsigned hz) override;
  void nosound() override;
  void delay(unsigned ms) override;
  void idle(unsigned ms) override;

  void pump() override;
  void wait_for_event(int64_t timeout_ms) override;

  // What the window's close button, SIGINT, SIGTERM and SIGHUP do, run from
  // the next call that pumps events.  Default: close the display, then the
  // process port's exit(1).
  void set_quit_handler(std::function<void()> handler);
  // Closes audio and the window, gives the signals back, ends SDL.
  void shut_down();
  // What losing the X server's connection does before the program ends
  // with the no-display status: it cannot go through the window any more,
  // so only what needs no display (the line's note) is tidied.
  static void set_display_lost_handler(std::function<void()> handler);

 private:
  static constexpr int64_t kPresentGapNs = 16'000'000;
  static constexpr int64_t kDrainGapNs = 2'000'000;
  static constexpr int64_t kHousekeepingNs = 250'000'000;
  static constexpr std::size_t kMaxQueuedKeys = 65536;
  enum UserCode { kWake = 1, kQuitSignal = 2 };

  void drain_events(int64_t now);
  void wait_x11(int64_t timeout_ms);
  void handle_event(const SDL_Event& e);
  void push_key(int code);
  void push_scan(int scan);
  void present_if_due();
  void present_now();
  void check_display();
  void check_quit();
  bool push_user_event(int code);

  Options settings_;
  host::Waker& waker_;
  std::function<void()> quit_handler_;
  bool in_quit_handler_ = false;
  bool quit_requested_ = false;
  bool display_failed_ = false;

  // display
  FrameWindow window_;
  int64_t last_present_ns_ = 0;
  int64_t last_drain_ns_ = 0;      // events last asked for
  int64_t last_full_pump_ns_ = 0;
  void* x11_waits_on_ = nullptr;   // the X connection, when the waker can be polled beside it
  bool x11_flush_due_ = true;
  bool cursor_shown_ = false;

  // keyboard and mouse
  std::deque<int> keys_;
  uint16_t key_mods_ = 0;          // SDL_Keymod as of the last key event drained
  TextCodes text_codes_;
  host::MouseDriver mouse_{false};

  // events pushed from other threads
  std::mutex events_mutex_;
  bool events_ready_ = false;
  uint32_t user_event_ = 0;
  std::atomic<bool> wake_pending_{false};

  Speaker speaker_;
  QuitSignals quit_signals_;
};

}  // namespace sdl

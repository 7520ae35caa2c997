#include "sdl/sdl_host.h"

#include <SDL.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "host/clock.h"
#include "host/keys.h"
#include "messages/messages.h"
#include "sdl/x11_errors.h"
#include "stationdir/exit_status.h"

namespace sdl {

using host::kNsPerMs;
using host::monotonic_ns;

SdlHost::SdlHost(const Options& options, host::Waker& waker)
    : settings_(options), waker_(waker), quit_signals_([this] {
        push_user_event(kQuitSignal);  // wakes a waiting station at once
        waker_.wake();
      }) {
  quit_handler_ = [this] {
    close_display();
    host::process().exit(stationdir::kExitAfterExit);  // as EXIT does
  };
  // SDL's own event wait (off X11) sees no pipe: a wake-up also queues an
  // event, one at a time since the station drains everything at once.
  waker_.also_on_wake([this] {
    if (!wake_pending_.exchange(true) && !push_user_event(kWake)) wake_pending_ = false;
  });
  // Our handlers stay in charge; SDL must not install its own.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

SdlHost::~SdlHost() { shut_down(); }

void SdlHost::shut_down() {
  speaker_.close();
  close_display();
  quit_signals_.stop();
  waker_.also_on_wake(nullptr);
  SDL_Quit();
}

void SdlHost::set_quit_handler(std::function<void()> handler) { quit_handler_ = std::move(handler); }

void SdlHost::set_display_lost_handler(std::function<void()> handler) {
  x11::set_connection_lost_handler(std::move(handler));
}

// --- display -----------------------------------------------------------

bool SdlHost::open_display(const host::Frame& frame, std::string* reason) {
  if (!window_.open(frame, {.scale = settings_.scale, .fullscreen = settings_.fullscreen}, reason)) return false;
  last_present_ns_ = monotonic_ns();
  mouse_ = host::MouseDriver(settings_.mouse && window_.has_pointer());
  cursor_shown_ = mouse_.pointer_visible();
  window_.show_pointer(cursor_shown_);
  SDL_StartTextInput();
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    user_event_ = SDL_RegisterEvents(1);
    events_ready_ = user_event_ != static_cast<Uint32>(-1);
  }
  if (waker_.fd() >= 0) x11_waits_on_ = window_.x11_display();
  speaker_.prepare();
  return true;
}

void SdlHost::close_display() {
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_ready_ = false;
  }
  window_.close();
  x11_waits_on_ = nullptr;
}

void SdlHost::frame_changed() { window_.mark_dirty(); }

void SdlHost::present_if_due() {
  if (!window_.is_open() || !window_.dirty()) return;
  if (monotonic_ns() - last_present_ns_ < kPresentGapNs) return;
  present_now();
}

void SdlHost::present_now() {
  if (!window_.is_open()) return;
  std::string failure;
  if (!window_.show(&failure)) {
    display_failed_ = true;
    messages::say("display: " + failure);
    host::process().exit(stationdir::kExitNoDisplay);
  }
  x11_flush_due_ = true;
  last_present_ns_ = monotonic_ns();
}

// An X error noted since the last look ends the station as a display that
// cannot be drawn does.
void SdlHost::check_display() {
  if (display_failed_ || !window_.is_open()) return;
  const std::string failure = x11::failure();
  if (failure.empty()) return;
  display_failed_ = true;
  messages::say("display: " + failure);
  host::process().exit(stationdir::kExitNoDisplay);
}

// --- events --------------------------------------------------------------

void SdlHost::pump() {
  // Asking the window system costs a few system calls; a station that polls
  // keyboard, mouse and line in a tight loop need not ask more than once a
  // millisecond or so to see every event in time.
  const int64_t now = monotonic_ns();
  if (window_.is_open() && now - last_drain_ns_ >= kDrainGapNs) drain_events(now);
  check_display();
  check_quit();
  present_if_due();
}

void SdlHost::drain_events(int64_t now) {
  last_drain_ns_ = last_full_pump_ns_ = now;
  x11_flush_due_ = true;
  SDL_Event e;
  while (SDL_PollEvent(&e)) handle_event(e);
}

void SdlHost::wait_for_event(int64_t timeout_ms) {
  timeout_ms = std::clamp<int64_t>(timeout_ms, 0, 1000);
  if (window_.dirty() && window_.is_open()) {
    const int64_t due_ms = (last_present_ns_ + kPresentGapNs - monotonic_ns() + kNsPerMs - 1) / kNsPerMs;
    timeout_ms = std::clamp<int64_t>(due_ms, 0, timeout_ms);
  }
  if (x11_waits_on_ != nullptr) {
    wait_x11(timeout_ms);
  } else if (window_.is_open()) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, static_cast<int>(timeout_ms))) handle_event(e);
    last_drain_ns_ = 0;  // drain what came with it at once
  } else if (timeout_ms > 0) {
    waker_.wait(static_cast<int>(timeout_ms));  // no window: only the waker can come
  }
  pump();
}

// SDL's own wait asks the X server several times per wake-up; an idle
// station wakes about a hundred times a second, so on X11 we wait on the
// connection ourselves and ask SDL only when something came.
void SdlHost::wait_x11(int64_t timeout_ms) {
  auto* display = static_cast<::Display*>(x11_waits_on_);  // X11's, not the port
  // Requests still buffered would keep the server from answering; flushing
  // reads the connection too, so only after we or SDL talked to the server.
  if (x11_flush_due_) XFlush(display);
  x11_flush_due_ = false;
  // QueuedAfterReading also moves events that xcb read during some round
  // trip into Xlib's queue, where a poll on the socket would not see them.
  const bool queued = XEventsQueued(display, QueuedAfterReading) > 0 ||
                      SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0;
  bool woke = queued;
  if (!queued && timeout_ms > 0) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
    woke = ::poll(fds, 2, static_cast<int>(timeout_ms)) != 0;  // EINTR: a signal, look now
    if (fds[1].revents & POLLIN) waker_.drain();
  }
  const int64_t now = monotonic_ns();
  // Nothing came: no need to ask SDL, except now and then for its own
  // housekeeping (screen saver, device changes).
  if (woke || now - last_full_pump_ns_ >= kHousekeepingNs) last_drain_ns_ = 0;
  else last_drain_ns_ = now;
}

void SdlHost::check_quit() {
  if (in_quit_handler_) return;
  const bool signalled = quit_signals_.take();
  if (!quit_requested_ && !signalled) return;
  quit_requested_ = false;
  in_quit_handler_ = true;
  if (quit_handler_) quit_handler_();
  in_quit_handler_ = false;
}

bool SdlHost::push_user_event(int code) {
  std::lock_guard<std::mutex> lock(events_mutex_);
  if (!events_ready_) return false;
  SDL_Event e{};
  e.type = user_event_;
  e.user.code = code;
  return SDL_PushEvent(&e) == 1;
}

void SdlHost::handle_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      quit_requested_ = true;
      break;
    case SDL_WINDOWEVENT:
      window_.window_event(e.window.event);
      break;
    case SDL_KEYDOWN: {
      key_mods_ = e.key.keysym.mod;
      const PcKey key = translate_key(e.key.keysym);
      if (key.kind == PcKey::code) push_key(key.value);
      if (key.kind == PcKey::scan) push_scan(key.value);
      break;
    }
    case SDL_KEYUP:
      key_mods_ = e.key.keysym.mod;
      break;
    case SDL_TEXTINPUT:
      // A Ctrl chord already gave its control code on the key press.
      if (!is_ctrl_chord(key_mods_))
        text_codes_.convert(e.text.text, strnlen(e.text.text, sizeof e.text.text), [this](int c) { push_key(c); });
      break;
    case SDL_MOUSEMOTION: {
      int x = 0, y = 0;
      window_.keep_pointer_on_frame(e.motion.x, e.motion.y);
      window_.to_frame(e.motion.x, e.motion.y, &x, &y);
      mouse_.moved(x, y);
      break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      int bit = 0;
      if (e.button.button == SDL_BUTTON_LEFT) bit = 1;
      else if (e.button.button == SDL_BUTTON_RIGHT) bit = 2;
      else if (e.button.button == SDL_BUTTON_MIDDLE) bit = 4;
      if (bit == 0) break;
      int x = 0, y = 0;
      window_.to_frame(e.button.x, e.button.y, &x, &y);
      mouse_.moved(x, y);
      if (e.type == SDL_MOUSEBUTTONDOWN) mouse_.pressed(bit);
      else mouse_.released(bit);
      break;
    }
    default:
      if (e.type == user_event_ && e.user.code == kWake) wake_pending_ = false;
      break;
  }
}

// A key ends a waiting key read: events drained after it in the same batch
// came after the read, and a click among them is kept.
void SdlHost::push_key(int code) {
  if (keys_.size() < kMaxQueuedKeys) keys_.push_back(code);
  mouse_.set_key_wait(false);
}

void SdlHost::push_scan(int scan) {
  mouse_.set_key_wait(false);
  if (keys_.size() + 2 > kMaxQueuedKeys) return;  // both halves or neither
  keys_.push_back(keys::kExtendedPrefix);
  keys_.push_back(scan);
}

// --- keyboard and mouse -------------------------------------------------

bool SdlHost::key_waiting() {
  pump();
  return !keys_.empty();
}

int SdlHost::read_key() {
  pump();
  if (keys_.empty()) {
    // Until a key comes nobody polls the mouse: a click now is forgotten.
    mouse_.set_key_wait(true);
    while (keys_.empty()) wait_for_event(1000);
    mouse_.set_key_wait(false);
  }
  const int code = keys_.front();
  keys_.pop_front();
  return code;
}

void SdlHost::mouse_call(const host::Regs& in, host::Regs* out) {
  pump();
  mouse_.call(in, out);
  const bool visible = mouse_.pointer_visible();
  if (window_.is_open() && visible != cursor_shown_) {
    window_.show_pointer(visible);
    cursor_shown_ = visible;
    x11_flush_due_ = true;
  }
}

// --- speaker -------------------------------------------------------------

void SdlHost::sound(unsigned hz) { speaker_.sound(hz); }

void SdlHost::nosound() { speaker_.nosound(); }

// --- time ------------------------------------------------------------------

void SdlHost::delay(unsigned ms) {
  const int64_t deadline = monotonic_ns() + static_cast<int64_t>(ms) * kNsPerMs;
  pump();
  for (int64_t now = monotonic_ns(); now < deadline; now = monotonic_ns())
    wait_for_event((deadline - now + kNsPerMs - 1) / kNsPerMs);
}

void SdlHost::idle(unsigned ms) {
  pump();
  // Bytes already waiting do not cut the wait short: a loop that idles does
  // not take them (the command loop takes a frame before it ever idles), and
  // new arrivals wake the wait anyway.
  if (!keys_.empty()) return;
  wait_for_event(ms);
}

}  // namespace sdl

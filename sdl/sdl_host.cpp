#include "sdl/sdl_host.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <iconv.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "host/clock.h"
#include "host/host.h"
#include "host/keys.h"
#include "messages/shown_value.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"

namespace sdl {

// The header names these types without SDL's and iconv's headers.
static_assert(std::is_same_v<SDL_AudioDeviceID, uint32_t> && std::is_same_v<Uint8, uint8_t>);
static_assert(std::is_same_v<iconv_t, void*>);

namespace {

using host::kNsPerMs;
using host::monotonic_ns;

// The 16 colours of the VGA text palette, as ARGB.
constexpr uint32_t kPalette[16] = {
    0xFF000000, 0xFF0000AA, 0xFF00AA00, 0xFF00AAAA, 0xFFAA0000, 0xFFAA00AA,
    0xFFAA5500, 0xFFAAAAAA, 0xFF555555, 0xFF5555FF, 0xFF55FF55, 0xFF55FFFF,
    0xFFFF5555, 0xFFFF55FF, 0xFFFFFF55, 0xFFFFFFFF};

// Written only by the signal handler (and read by the station's thread).
volatile std::sig_atomic_t g_quit_signal = 0;
int g_signal_pipe_write = -1;

extern "C" void on_quit_signal(int sig) {
  const int saved = errno;
  g_quit_signal = sig;
  const char q = 'q';
  if (g_signal_pipe_write >= 0) (void)!::write(g_signal_pipe_write, &q, 1);
  errno = saved;
}

std::function<void()>& display_lost_handler() {
  static std::function<void()> handler;
  return handler;
}

// Xlib ends the process when this handler returns, with status 1 as EXIT
// does; a lost display ends it as no display does.
extern "C" int on_display_lost(Display*) {
  static bool ending = false;  // the tidying itself may touch the display
  if (!ending) {
    ending = true;
    static const char kMessage[] = "kadrun: the connection to the display was lost\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    if (display_lost_handler()) display_lost_handler()();
  }
  std::fflush(stderr);
  ::_exit(stationdir::kExitNoDisplay);
}

// SDL falls back to its headless drivers when no window system answers;
// they show nothing, so they count only when the user asked for one.
bool headless_by_accident() {
  const char* driver = SDL_GetCurrentVideoDriver();
  const bool headless = driver == nullptr || std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0;
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  return headless && (asked == nullptr || *asked == '\0');
}

// SDL cannot tell whether a pointing device is attached; a window system
// always has a pointer, the headless video drivers never.
bool display_has_pointer() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr) return false;
  return std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0;
}

int automatic_scale() {
  constexpr int kMargin = 64;  // room for the window frame and panels
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) != 0) return 1;
  return usable.w >= 1280 + kMargin && usable.h >= 960 + kMargin ? 2 : 1;
}

// Scan codes of the PC keyboard for the keys that read as 0 then a code.
int scan_code(SDL_Keycode sym, SDL_Scancode scancode, uint16_t mods) {
  switch (sym) {
    case SDLK_F1: return 59;
    case SDLK_F2: return 60;
    case SDLK_F3: return 61;
    case SDLK_F4: return 62;
    case SDLK_F5: return 63;
    case SDLK_F6: return 64;
    case SDLK_F7: return 65;
    case SDLK_F8: return 66;
    case SDLK_F9: return 67;
    case SDLK_F10: return 68;
    case SDLK_F11: return 133;
    case SDLK_F12: return 134;
    case SDLK_HOME: return 71;
    case SDLK_UP: return 72;
    case SDLK_PAGEUP: return 73;
    case SDLK_LEFT: return 75;
    case SDLK_RIGHT: return 77;
    case SDLK_END: return 79;
    case SDLK_DOWN: return 80;
    case SDLK_PAGEDOWN: return 81;
    case SDLK_INSERT: return 82;
    case SDLK_DELETE: return 83;
    default: break;
  }
  if (mods & KMOD_NUM) return 0;  // with Num Lock the keypad types digits
  switch (scancode) {
    case SDL_SCANCODE_KP_7: return 71;
    case SDL_SCANCODE_KP_8: return 72;
    case SDL_SCANCODE_KP_9: return 73;
    case SDL_SCANCODE_KP_4: return 75;
    case SDL_SCANCODE_KP_6: return 77;
    case SDL_SCANCODE_KP_1: return 79;
    case SDL_SCANCODE_KP_2: return 80;
    case SDL_SCANCODE_KP_3: return 81;
    case SDL_SCANCODE_KP_0: return 82;
    case SDL_SCANCODE_KP_PERIOD: return 83;
    default: return 0;
  }
}

bool ctrl_without_altgr(uint16_t mods) {
  return (mods & KMOD_CTRL) != 0 && (mods & (KMOD_RALT | KMOD_MODE)) == 0;
}

}  // namespace

SdlHost::SdlHost(const Options& options, host::Waker& waker) : settings_(options), waker_(waker) {
  quit_handler_ = [this] {
    close_display();
    host::process().exit(stationdir::kExitAfterExit);  // as EXIT does
  };
  to_cp437_ = ::iconv_open("CP437", "UTF-8");

  // SDL's own event wait (off X11) sees no pipe: a wake-up also queues an
  // event, one at a time since the station drains everything at once.
  waker_.also_on_wake([this] {
    if (!wake_pending_.exchange(true) && !push_user_event(kWake)) wake_pending_ = false;
  });
  g_quit_signal = 0;
  if (::pipe2(signal_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_signal_pipe_write = signal_pipe_[1];
    signal_watcher_ = std::thread([this] { watch_signals(); });
  }
  struct sigaction sa{};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Our handlers stay in charge; SDL must not install its own.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
}

SdlHost::~SdlHost() {
  shut_down();
  if (to_cp437_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(to_cp437_);
}

void SdlHost::shut_down() {
  close_audio();
  close_display();
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  g_signal_pipe_write = -1;
  if (signal_watcher_.joinable()) {
    const char stop = 'x';
    (void)!::write(signal_pipe_[1], &stop, 1);
    signal_watcher_.join();
  }
  waker_.also_on_wake(nullptr);
  for (int* fd : {&signal_pipe_[0], &signal_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  SDL_Quit();
}

void SdlHost::set_quit_handler(std::function<void()> handler) { quit_handler_ = std::move(handler); }

void SdlHost::set_display_lost_handler(std::function<void()> handler) { display_lost_handler() = std::move(handler); }

// --- display -----------------------------------------------------------

bool SdlHost::open_display(const uint8_t* frame, int width, int height, std::string* reason) {
  if (window_ != nullptr) {
    *reason = "the display is already open";
    return false;
  }
  if (frame == nullptr || width <= 0 || height <= 0 || width > 4096 || height > 4096) {
    *reason = "bad frame size";
    return false;
  }
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    *reason = SDL_GetError();
    return false;
  }
  if (headless_by_accident()) {
    const char* display = std::getenv("DISPLAY");
    *reason = display == nullptr || *display == '\0'
                  ? std::string("DISPLAY is not set and no other video driver answered")
                  : "the X server at DISPLAY=" + messages::shown(display) + " cannot be used";
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return false;
  }
  scale_ = settings_.scale > 0 ? settings_.scale : automatic_scale();
  window_ = SDL_CreateWindow("ZAVORIN", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                             width * scale_, height * scale_, 0);
  if (window_ != nullptr) {
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
    if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  }
  if (renderer_ != nullptr) {
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                 width, height);
  }
  if (texture_ == nullptr) {
    *reason = SDL_GetError();
    close_display();
    return false;
  }
  // Mouse events arrive in frame pixels, and a window that the window
  // manager resizes keeps whole-pixel scaling with black borders.
  SDL_RenderSetLogicalSize(renderer_, width, height);
  SDL_RenderSetIntegerScale(renderer_, SDL_TRUE);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);

  frame_ = frame;
  width_ = width;
  height_ = height;
  mouse_ = host::MouseDriver(settings_.mouse && display_has_pointer());
  cursor_shown_ = mouse_.pointer_visible();
  SDL_ShowCursor(cursor_shown_ ? SDL_ENABLE : SDL_DISABLE);
  SDL_StartTextInput();
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    user_event_ = SDL_RegisterEvents(1);
    events_ready_ = user_event_ != static_cast<Uint32>(-1);
  }
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (SDL_GetWindowWMInfo(window_, &wm) && wm.subsystem == SDL_SYSWM_X11) {
    if (waker_.fd() >= 0) x11_display_ = wm.info.x11.display;
    XSetIOErrorHandler(on_display_lost);
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) audio_failed_ = true;  // silent, never fatal
  present_now();
  return true;
}

void SdlHost::close_display() {
  {
    std::lock_guard<std::mutex> lock(events_mutex_);
    events_ready_ = false;
  }
  if (texture_) SDL_DestroyTexture(texture_);
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (window_) SDL_DestroyWindow(window_);
  texture_ = nullptr;
  renderer_ = nullptr;
  window_ = nullptr;
  x11_display_ = nullptr;
  frame_ = nullptr;
  dirty_ = false;
}

void SdlHost::frame_changed() { dirty_ = true; }

void SdlHost::present_if_due() {
  if (window_ == nullptr || !dirty_) return;
  if (monotonic_ns() - last_present_ns_ < kPresentGapNs) return;
  present_now();
}

void SdlHost::present_now() {
  if (window_ == nullptr) return;
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
    for (int y = 0; y < height_; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) +
                                              static_cast<std::ptrdiff_t>(y) * pitch);
      const uint8_t* src = frame_ + static_cast<std::ptrdiff_t>(y) * width_;
      for (int x = 0; x < width_; ++x) row[x] = kPalette[src[x] & 15];
    }
    SDL_UnlockTexture(texture_);
  }
  SDL_RenderClear(renderer_);
  SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
  SDL_RenderPresent(renderer_);
  dirty_ = false;
  x11_flush_due_ = true;
  last_present_ns_ = monotonic_ns();
}

// --- events --------------------------------------------------------------

void SdlHost::pump() {
  // Asking the window system costs a few system calls; a station that polls
  // keyboard, mouse and line in a tight loop need not ask more than once a
  // millisecond or so to see every event in time.
  const int64_t now = monotonic_ns();
  if (window_ != nullptr && now - last_drain_ns_ >= kDrainGapNs) drain_events(now);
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
  if (dirty_ && window_ != nullptr) {
    const int64_t due_ms = (last_present_ns_ + kPresentGapNs - monotonic_ns() + kNsPerMs - 1) / kNsPerMs;
    timeout_ms = std::clamp<int64_t>(due_ms, 0, timeout_ms);
  }
  if (x11_display_ != nullptr) {
    wait_x11(timeout_ms);
  } else if (window_ != nullptr) {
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
  auto* display = static_cast<::Display*>(x11_display_);  // X11's, not the port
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

void SdlHost::wake() { waker_.wake(); }

void SdlHost::check_quit() {
  if (in_quit_handler_ || (!quit_requested_ && g_quit_signal == 0)) return;
  quit_requested_ = false;
  g_quit_signal = 0;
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

void SdlHost::watch_signals() {
  for (;;) {
    pollfd p{signal_pipe_[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char c = 0;
    while (::read(signal_pipe_[0], &c, 1) == 1) {
      if (c == 'x') return;
      push_user_event(kQuitSignal);  // wakes a waiting station at once
      wake();
    }
  }
}

void SdlHost::handle_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT:
      quit_requested_ = true;
      break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
          e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_SHOWN)
        dirty_ = true;
      break;
    case SDL_KEYDOWN:
      key_mods_ = e.key.keysym.mod;
      handle_key(e.key.keysym);
      break;
    case SDL_KEYUP:
      key_mods_ = e.key.keysym.mod;
      break;
    case SDL_TEXTINPUT:
      // A Ctrl chord already gave its control code on the key press.
      if (!ctrl_without_altgr(key_mods_)) handle_text(e.text.text, strnlen(e.text.text, sizeof e.text.text));
      break;
    case SDL_MOUSEMOTION:
      mouse_.moved(std::clamp(e.motion.x, 0, width_ - 1), std::clamp(e.motion.y, 0, height_ - 1));
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      int bit = 0;
      if (e.button.button == SDL_BUTTON_LEFT) bit = 1;
      else if (e.button.button == SDL_BUTTON_RIGHT) bit = 2;
      else if (e.button.button == SDL_BUTTON_MIDDLE) bit = 4;
      if (bit == 0) break;
      mouse_.moved(std::clamp(e.button.x, 0, width_ - 1), std::clamp(e.button.y, 0, height_ - 1));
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

void SdlHost::handle_key(const SDL_Keysym& key) {
  switch (key.sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: push_key(keys::kEnter); return;
    case SDLK_BACKSPACE: push_key(keys::kBackspace); return;
    case SDLK_ESCAPE: push_key(keys::kEsc); return;
    case SDLK_TAB: push_key(keys::kTab); return;
    default: break;
  }
  if (const int scan = scan_code(key.sym, key.scancode, key.mod)) {
    push_scan(scan);
    return;
  }
  if (!ctrl_without_altgr(key.mod) || (key.mod & KMOD_LALT)) return;
  if (key.sym >= SDLK_a && key.sym <= SDLK_z) {
    push_key(keys::ctrl('A') + (key.sym - SDLK_a));
  } else if (key.scancode >= SDL_SCANCODE_A && key.scancode <= SDL_SCANCODE_Z) {
    // A non-Latin layout: the letter printed in the Latin position counts.
    push_key(keys::ctrl('A') + (key.scancode - SDL_SCANCODE_A));
  }
}

void SdlHost::handle_text(const char* text, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead >= 32 && lead <= 126) push_key(lead);
      ++i;
      continue;
    }
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    len = std::min(len, size - i);
    if (to_cp437_ != reinterpret_cast<iconv_t>(-1) && len > 1) {
      char in_buf[4];
      std::memcpy(in_buf, text + i, len);
      char out_buf[4];
      char* in = in_buf;
      char* out = out_buf;
      std::size_t in_left = len, out_left = sizeof out_buf;
      const std::size_t r = ::iconv(to_cp437_, &in, &in_left, &out, &out_left);
      ::iconv(to_cp437_, nullptr, nullptr, nullptr, nullptr);  // reset after any error
      const std::size_t produced = sizeof out_buf - out_left;
      if (r != static_cast<std::size_t>(-1) && produced == 1) {
        const unsigned char c = static_cast<unsigned char>(out_buf[0]);
        if (c >= 128) push_key(c);  // characters without a code page 437 form are dropped
      }
    }
    i += len;
  }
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
  if (window_ != nullptr && visible != cursor_shown_) {
    SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
    cursor_shown_ = visible;
    x11_flush_due_ = true;
  }
}

// --- speaker -------------------------------------------------------------

void SdlHost::audio_callback(void* self_ptr, uint8_t* stream, int len) {
  auto* self = static_cast<SdlHost*>(self_ptr);
  auto* samples = reinterpret_cast<int16_t*>(stream);
  const int count = len / static_cast<int>(sizeof(int16_t));
  const unsigned hz = self->tone_hz_.load();
  const double step = self->audio_rate_ > 0 ? static_cast<double>(hz) / self->audio_rate_ : 0;
  for (int i = 0; i < count; ++i) {
    if (hz == 0) {
      samples[i] = 0;
      continue;
    }
    samples[i] = self->tone_phase_ < 0.5 ? 6000 : -6000;
    self->tone_phase_ += step;
    if (self->tone_phase_ >= 1.0) self->tone_phase_ -= static_cast<int>(self->tone_phase_);
  }
}

bool SdlHost::ensure_audio() {
  if (audio_ != 0) return true;
  if (audio_failed_) return false;
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    audio_failed_ = true;
    return false;
  }
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 1024;
  want.callback = audio_callback;
  want.userdata = this;
  SDL_AudioSpec have{};
  audio_rate_ = want.freq;
  audio_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (audio_ == 0) {
    audio_failed_ = true;
    return false;
  }
  return true;
}

void SdlHost::close_audio() {
  if (audio_ != 0) SDL_CloseAudioDevice(audio_);
  audio_ = 0;
}

void SdlHost::sound(unsigned hz) {
  if (hz == 0) {
    nosound();
    return;
  }
  tone_hz_ = std::min(hz, 20000u);
  // The device runs only while a tone sounds, so silence costs nothing.
  if (ensure_audio()) SDL_PauseAudioDevice(audio_, 0);
}

void SdlHost::nosound() {
  tone_hz_ = 0;
  if (audio_ != 0) SDL_PauseAudioDevice(audio_, 1);
}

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

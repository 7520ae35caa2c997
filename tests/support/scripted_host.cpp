/*
 * Two threads meet here under one mutex and one condition variable: the test's calls queue input
 * and raise input_gen_, and the station's calls take that input or block until the number changes.
 * While the station is blocked, waiting_ is true, which is what settle() looks for. With the
 * scripted line, time stands still until a call moves it; with a real line, bytes go through a
 * pseudo-terminal and the machine's clock is read. The station is ended by an exception, Shutdown,
 * which unwinds its body as far as run().
 */
#include "support/scripted_host.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "host/clock.h"
#include "line/serial_line.h"
#include "line/tty.h"

namespace testing_host {

ScriptedHost::ScriptedHost() : ScriptedHost(Options{}) {}

ScriptedHost::ScriptedHost(Options options) : options_(options), mouse_(options.mouse) {
  const ClockInstant& t = kScriptedClockStart;
  set_clock(t.year, t.month, t.day, t.hour, t.minute, t.second);
  host::install({.display = this, .console = this, .line = this, .clock = this, .process = this});
}

// The order matters: shutdown_ wakes a station blocked in wait_for_input() or idle(), the join
// lets it finish with the members it uses, and only then are the line and the installed ports
// taken away.
ScriptedHost::~ScriptedHost() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
    cv_.notify_all();
  }
  if (station_.joinable()) station_.join();
  if (pty_writer_ >= 0) ::close(pty_writer_);
  real_line_.reset();
  host::install({});
}

void ScriptedHost::run(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the thread starts; otherwise settle() could find running_ false and return before
    // the body had begun.
    running_ = true;
  }
  station_ = std::thread([this, body = std::move(body)] {
    try {
      body();
    } catch (const Shutdown&) {
    }
    // Reached after a normal return and after Shutdown alike, so settle() wakes for both.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    cv_.notify_all();
  });
  settle();
}

void ScriptedHost::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // With a real line, bytes may be queued before their wake-up reaches the
  // station: it has settled only once it waits with none left to take.
  const bool ok = cv_.wait_for(lock, std::chrono::seconds(30), [this] {
    return !running_ || (waiting_ && !(options_.real_line && real_line_ && real_line_->ready()));
  });
  if (!ok) throw std::runtime_error("the station did not settle within 30 s");
}

bool ScriptedHost::finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !running_;
}

int ScriptedHost::exit_status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void ScriptedHost::input_arrived() {
  ++input_gen_;
  // Cleared here and not only by the station, which may not have woken yet: a settle() right after
  // the input would otherwise see the old stop and return too early.
  waiting_ = false;
  cv_.notify_all();
}

void ScriptedHost::wait_for_input(std::unique_lock<std::mutex>& lock) {
  waiting_ = true;
  cv_.notify_all();
  // Taken with the lock held, so input that comes later changes the number and cannot be missed.
  // Any input ends the wait, a mouse move too, so a caller that needs a key must check again.
  const uint64_t gen = input_gen_;
  cv_.wait(lock, [&] { return shutdown_ || input_gen_ != gen; });
  waiting_ = false;
  if (shutdown_) throw Shutdown{};
}

// As on the real host, a key ends a waiting key read at once: a click
// after it is after the read.
void ScriptedHost::key(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.push_back(code);
  mouse_.set_key_wait(false);
  input_arrived();
}

void ScriptedHost::keys(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (unsigned char ch : text) keys_.push_back(ch);
  // Empty text queues no key, so a key read goes on waiting, but it still counts as input and
  // gives an idle station another pass.
  if (!text.empty()) mouse_.set_key_wait(false);
  input_arrived();
}

void ScriptedHost::move(int x, int y) {
  std::lock_guard<std::mutex> lock(mutex_);
  mouse_.moved(x, y);
  input_arrived();
}

void ScriptedHost::press(int bit) {
  std::lock_guard<std::mutex> lock(mutex_);
  mouse_.pressed(bit);
  input_arrived();
}

void ScriptedHost::release(int bit) {
  std::lock_guard<std::mutex> lock(mutex_);
  mouse_.released(bit);
  input_arrived();
}

void ScriptedHost::click(int x, int y, int bit) {
  // One lock covers all three steps, so a mouse call from the station sees none of the click or
  // the whole of it.
  std::lock_guard<std::mutex> lock(mutex_);
  mouse_.moved(x, y);
  mouse_.pressed(bit);
  mouse_.released(bit);
  input_arrived();
}

void ScriptedHost::line_bytes(std::initializer_list<int> bytes) {
  std::vector<uint8_t> v;
  for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
  line_bytes(v);
}

void ScriptedHost::set_line_notice(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  line_notice_ = std::move(text);
  input_arrived();  // a pass of the loop looks at it
}

std::string ScriptedHost::line_notice() {
  if (options_.real_line && real_line_) return real_line_->notice();
  std::lock_guard<std::mutex> lock(mutex_);
  return line_notice_;
}

void ScriptedHost::line_bytes(const std::vector<uint8_t>& bytes) {
  if (options_.real_line) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than it was offered, so the rest is sent in further rounds.
      ssize_t n = ::write(pty_writer_, bytes.data() + done, bytes.size() - done);
      if (n < 0) throw std::runtime_error("write to the pseudo-terminal failed");
      done += static_cast<size_t>(n);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // All bytes of one call carry the same time stamps; call advance_ms() between calls to space
  // them out.
  for (uint8_t b : bytes) line_.push_back(host::LineByte{b, mono_, wall_});
  input_arrived();
}

void ScriptedHost::wait_line_received(uint64_t count) {
  // Far above what the reader thread needs, even on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (real_line_->received_count() < count) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("line bytes did not arrive");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ScriptedHost::set_clock(int year, int month, int day, int hour, int minute, int second) {
  // The tm structure counts years from 1900 and months from 0, so March 2004 is stored as 104 and
  // 2. Only the wall clock is set; mono_ keeps its value, so deadlines are not disturbed.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ = static_cast<int64_t>(timegm(&tm)) * 1'000'000'000;
}

void ScriptedHost::advance_ms(int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  mono_ += ms * 1'000'000;
  wall_ += ms * 1'000'000;
}

int64_t ScriptedHost::wall_ns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_.real_line ? host::wall_ns() : wall_;
}

int ScriptedHost::mouse_counter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mouse_.counter();
}

bool ScriptedHost::pointer_visible() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mouse_.pointer_visible();
}

std::vector<Tone> ScriptedHost::tones() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tones_;
}

bool ScriptedHost::open_display(const host::Frame&, std::string* reason) {
  if (!options_.display) {
    *reason = display_reason;
    return false;
  }
  display_open_ = true;
  return true;
}

void ScriptedHost::close_display() { display_open_ = false; }

bool ScriptedHost::key_waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !keys_.empty();
}

int ScriptedHost::read_key() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (keys_.empty()) {
    mouse_.set_key_wait(true);
    try {
      while (keys_.empty()) wait_for_input(lock);
    } catch (...) {
      // Shutdown can leave the wait as well, and the mouse driver must not be left believing that
      // a key read is still waiting.
      mouse_.set_key_wait(false);
      throw;
    }
    mouse_.set_key_wait(false);
  }
  const int k = keys_.front();
  keys_.pop_front();
  return k;
}

void ScriptedHost::mouse_call(const host::Regs& in, host::Regs* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  mouse_.call(in, out);
}

bool ScriptedHost::line_open(std::string* reason) {
  if (!options_.line_ok) {
    *reason = "cannot open serial device '/dev/ttyNONE' (setting 'serial'): No such file or directory";
    return false;
  }
  if (!options_.real_line) return true;
  real_line_ = std::make_unique<serial::SerialLine>();
  if (!real_line_->open("", reason)) return false;
  pty_path_ = real_line_->pty_path();
  // Arriving bytes count as input, so a station in idle() wakes to take them. The callback locks
  // for itself because input_arrived() expects the mutex held. It is set before the writing end
  // opens, so no byte from the test comes without it.
  real_line_->set_wake([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    input_arrived();
  });
  pty_writer_ = ::open(pty_path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (pty_writer_ < 0) {
    *reason = "cannot open the pseudo-terminal for writing";
    return false;
  }
  // Raw mode passes bytes unchanged; a terminal's output processing could turn a 10 into 13, 10.
  serial::set_raw_9600_8n1(pty_writer_);
  return true;
}

bool ScriptedHost::line_ready() {
  if (options_.real_line) return real_line_ && real_line_->ready();
  std::lock_guard<std::mutex> lock(mutex_);
  return !line_.empty();
}

bool ScriptedHost::line_read(host::LineByte* out, int64_t deadline_mono_ns) {
  if (options_.real_line) return real_line_->read(out, deadline_mono_ns);
  std::lock_guard<std::mutex> lock(mutex_);
  if (line_.empty()) {
    // Nothing more will come: the wait runs out at its deadline.
    if (deadline_mono_ns > mono_) {
      // The wall clock moves by the same amount, worked out before mono_ is overwritten: with
      // mono_ at 1,000,000,000 and a deadline of 1,030,000,000, both go forward 30 ms. A deadline
      // already past moves neither.
      wall_ += deadline_mono_ns - mono_;
      mono_ = deadline_mono_ns;
    }
    return false;
  }
  *out = line_.front();
  line_.pop_front();
  return true;
}

void ScriptedHost::sound(unsigned hz) {
  std::lock_guard<std::mutex> lock(mutex_);
  tone_hz_ = hz;
}

void ScriptedHost::nosound() {
  std::lock_guard<std::mutex> lock(mutex_);
  tone_hz_ = 0;
}

void ScriptedHost::delay(unsigned ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A tone is recorded when its length is known: sound(440) then delay(100) adds {440, 100}, while
  // a delay in silence adds nothing.
  if (tone_hz_ != 0) tones_.push_back(Tone{tone_hz_, ms});
  // The machine's clock cannot be pushed forward, so here the delay returns at once.
  if (options_.real_line) return;
  mono_ += static_cast<int64_t>(ms) * 1'000'000;
  wall_ += static_cast<int64_t>(ms) * 1'000'000;
}

int64_t ScriptedHost::mono_ns() {
  if (options_.real_line) return host::monotonic_ns();
  std::lock_guard<std::mutex> lock(mutex_);
  return mono_;
}

host::LocalTime ScriptedHost::local_time(int64_t wall_ns) {
  const time_t secs = static_cast<time_t>(wall_ns / 1'000'000'000);
  std::tm tm{};
  // The scripted wall time was built by timegm() as UTC, so gmtime_r() gives back the hour the
  // test set; real time is shown in the machine's zone.
  if (options_.real_line) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  return host::LocalTime{tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900};
}

void ScriptedHost::idle(unsigned ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Input since the last idle earns one more pass before the station stops. The numbers start at 1
  // and 0, so the first idle returns at once even without input.
  if (input_gen_ != seen_gen_) {
    seen_gen_ = input_gen_;
    return;
  }
  if (options_.real_line) {
    // Bytes may still be on their way: wait a little, as the real host does.
    waiting_ = true;
    cv_.notify_all();
    // This wait ends after `ms` even without input, so the station keeps polling; settle() can
    // return while it lasts.
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shutdown_ || input_gen_ != seen_gen_; });
    waiting_ = false;
    if (shutdown_) throw Shutdown{};
    seen_gen_ = input_gen_;
    return;
  }
  // On the scripted line `ms` plays no part: the station stays here until the test adds input, and
  // the clock does not move.
  wait_for_input(lock);
  // The input that ended the wait is marked as seen, so the next idle without anything newer stops
  // again.
  seen_gen_ = input_gen_;
}

void ScriptedHost::exit(int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the throw, so the status is there once finished() turns true. Call this on the
    // station thread, where run() catches Shutdown.
    status_ = status;
  }
  throw Shutdown{};
}

}  // namespace testing_host

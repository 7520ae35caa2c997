// The signals that end the station as the window's close button does:
// SIGINT, SIGTERM and SIGHUP (sent when the terminal it was started from
// closes).  The handler only notes the signal and writes a byte to a pipe;
// a watcher thread then wakes the station, which ends from its own thread
// the next time it pumps events.
//
// A SIGHUP that was ignored when the station started (nohup) stays ignored.
#pragma once

#include <functional>
#include <thread>

namespace sdl {

class QuitSignals {
 public:
  // `on_signal` runs on the watcher thread after each signal.
  explicit QuitSignals(std::function<void()> on_signal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // True once for the signals that came since the last call.
  bool take();
  // Gives the signals their earlier handling back and ends the watcher.
  void stop();

 private:
  void watch();

  std::function<void()> on_signal_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
  bool stopped_ = false;
};

}  // namespace sdl

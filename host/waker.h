// The one wake-up shared by the ports: whoever has news for a waiting
// station (a line byte arrived, a signal came) calls wake(), and the port
// that waits (the console, on its window's connection and this) returns.
#pragma once

#include <functional>

namespace host {

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // From any thread.  Cheap when nobody waits.
  void wake();
  // The end to poll for POLLIN; -1 when no pipe could be made.
  int fd() const { return pipe_[0]; }
  // Takes every wake-up so far, after a poll saw the end readable.
  void drain();
  // Waits up to `ms` for a wake-up (then drained); true when one came.
  bool wait(int ms);
  // Also called by wake(), on the waking thread: for a waiter that cannot
  // poll the end (SDL's own event wait).
  void also_on_wake(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  int pipe_[2] = {-1, -1};
  std::function<void()> hook_;
};

}  // namespace host

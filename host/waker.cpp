/*
 * Turns wake() calls into bytes in a pipe; drain() empties it, so many wakes can end one wait.
 */
#include "host/waker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace host {

Waker::Waker() {
  // With both ends at -1, wake() runs only the hook and wait() returns false at once.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

Waker::~Waker() {
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void Waker::wake() {
  if (hook_) hook_();
  const char w = 'w';
  if (pipe_[1] >= 0) (void)!::write(pipe_[1], &w, 1);  // a full pipe already wakes
}

void Waker::drain() {
  char buf[64];
  while (pipe_[0] >= 0 && ::read(pipe_[0], buf, sizeof buf) > 0) {
  }
}

bool Waker::wait(int ms) {
  if (pipe_[0] < 0) return false;
  pollfd p{pipe_[0], POLLIN, 0};
  const bool woke = ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
  if (woke) drain();
  return woke;
}

}  // namespace host

#include "sdl/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace sdl {

namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = sizeof kQuitSignals / sizeof kQuitSignals[0];

// Written only by the signal handler (and read by the station's thread).
volatile std::sig_atomic_t g_quit_signal = 0;
int g_pipe_write = -1;
// What each signal did before; given back by stop().
struct sigaction g_before[kCount];
bool g_installed[kCount] = {};

extern "C" void on_quit_signal(int sig) {
  const int saved = errno;
  g_quit_signal = sig;
  const char q = 'q';
  if (g_pipe_write >= 0) (void)!::write(g_pipe_write, &q, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
  g_quit_signal = 0;
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_pipe_write = pipe_[1];
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      // No thread to be had (a tight memory limit): a signal is then seen
      // at the station's next wake-up, within a second.
    }
  }
  struct sigaction sa{};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kCount; ++i) {
    if (::sigaction(kQuitSignals[i], nullptr, &g_before[i]) != 0) continue;
    // nohup's choice: the station outlives the terminal.
    if (kQuitSignals[i] == SIGHUP && g_before[i].sa_handler == SIG_IGN) continue;
    g_installed[i] = ::sigaction(kQuitSignals[i], &sa, nullptr) == 0;
  }
}

QuitSignals::~QuitSignals() { stop(); }

bool QuitSignals::take() {
  if (g_quit_signal == 0) return false;
  g_quit_signal = 0;
  return true;
}

void QuitSignals::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (int i = 0; i < kCount; ++i) {
    if (g_installed[i]) ::sigaction(kQuitSignals[i], &g_before[i], nullptr);
    g_installed[i] = false;
  }
  g_pipe_write = -1;
  if (watcher_.joinable()) {
    const char stop = 'x';
    (void)!::write(pipe_[1], &stop, 1);
    watcher_.join();
  }
  for (int* fd : {&pipe_[0], &pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void QuitSignals::watch() {
  for (;;) {
    pollfd p{pipe_[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char c = 0;
    while (::read(pipe_[0], &c, 1) == 1) {
      if (c == 'x') return;
      on_signal_();
    }
  }
}

}  // namespace sdl

// The tests' one way to wait for what another thread or process brings
// about: poll until it holds, within a bound far above what it needs on a
// loaded machine (the wait ends as soon as it holds).
#pragma once

#include <chrono>
#include <thread>

namespace testing_host {

// How long a test waits for the X server, the station or a tool to reach a
// state: far above what they need even on a loaded two-core machine with
// the sanitizers.
inline constexpr double kPatienceSeconds = 60;

// Polls `ready` every `step` for up to `seconds`; true once it holds.
template <class F>
bool eventually(F ready, double seconds = kPatienceSeconds,
                std::chrono::microseconds step = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return ready();
}

}  // namespace testing_host

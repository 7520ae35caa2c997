// The machine's clocks, for every program of the station: monotonic
// nanoseconds for gaps and deadlines, wall nanoseconds for time stamps,
// and sleeping on the monotonic clock.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace host {

inline constexpr int64_t kNsPerMs = 1'000'000;
inline constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t monotonic_ns();
int64_t wall_ns();
// Sleeps until the monotonic clock reaches `when_ns`; a signal does not end
// the sleep early.
void sleep_until_ns(int64_t when_ns);
// Sleeps about `ms`; a signal ends the sleep early (a waiting loop then
// looks at once at what the signal brought).
void sleep_ms(int64_t ms);

// `wall_ns` as local time on this machine (the epoch when unrepresentable).
LocalTime local_time_of(int64_t wall_ns);

// The clock port over the machine's clocks.
class SystemClock : public Clock {
 public:
  int64_t mono_ns() override { return monotonic_ns(); }
  LocalTime local_time(int64_t wall) override { return local_time_of(wall); }
};

}  // namespace host

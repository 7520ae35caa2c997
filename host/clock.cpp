/*
 * Reads the system clocks as single 64-bit nanosecond counts, and splits such counts again into a
 * timespec for sleeping or into local calendar fields.
 */
#include "host/clock.h"

#include <time.h>

#include <cerrno>

namespace host {

namespace {

int64_t read_clock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

timespec as_timespec(int64_t ns) {
  return timespec{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

}  // namespace

int64_t monotonic_ns() { return read_clock(CLOCK_MONOTONIC); }
int64_t wall_ns() { return read_clock(CLOCK_REALTIME); }

void sleep_until_ns(int64_t when_ns) {
  const timespec ts = as_timespec(when_ns);
  // The deadline is absolute, so starting again after a signal does not lengthen the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  const timespec ts = as_timespec(ms * kNsPerMs);
  ::nanosleep(&ts, nullptr);
}

LocalTime local_time_of(int64_t wall) {
  // Floor division, so that instants before 1970 fall in the right second.
  int64_t seconds = wall / kNsPerSecond;
  // Division truncates toward zero: -1 ns gives second 0 with remainder -1, and so becomes second
  // -1.
  if (wall % kNsPerSecond < 0) --seconds;
  const time_t t = static_cast<time_t>(seconds);
  tm parts{};
  LocalTime lt;
  if (::localtime_r(&t, &parts) == nullptr) return lt;
  lt.hour = parts.tm_hour;
  lt.minute = parts.tm_min;
  lt.second = parts.tm_sec;
  lt.day = parts.tm_mday;
  // tm counts months from 0 and years from 1900.
  lt.month = parts.tm_mon + 1;
  lt.year = parts.tm_year + 1900;
  return lt;
}

}  // namespace host

// The host's time-zone rules (TZ, or the system's zoneinfo) applied to the
// local date-times that records carry, so that elapsed time is real elapsed
// time across a daylight-saving change.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "attendance/record.h"

namespace attendance {

enum class LocalKind {
  unique,       // the clock showed this time once
  ambiguous,    // twice (the hour repeated when clocks go back): the first is taken
  nonexistent,  // never (the hour skipped when clocks go forward): read with the offset before the change
};

struct Instant {
  int64_t utc_seconds = 0;  // seconds since 1970-01-01 00:00 UTC
  LocalKind kind = LocalKind::unique;
};

// Checks that TZ, when set, names a time zone the C library can apply: a
// zone file (under TZDIR, else /usr/share/zoneinfo, or an absolute path)
// or a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".  The library
// itself takes anything else silently as UTC.  Unset or empty TZ is the
// system's zone (or UTC) and passes.  False and `*error` naming the value
// (cut to a readable length) otherwise.
bool check_time_zone(std::string* error);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int year, int month, int day);
// The proleptic Gregorian date `days` days after 1970-01-01 (time 0:00:00).
LocalDateTime civil_from_days(int64_t days);
// The date-time read as if it were UTC: seconds since the epoch.
int64_t as_utc_seconds(const LocalDateTime& t);

class ZoneRules;

// Converts local date-times with the zone in force (call tzset() first when
// TZ changed, and make a new converter), or by a named zone's own rules.  Remembers, per local date, whether
// the zone's offset is the same all day, so that most conversions need no
// call into libc, whose zone calls all take one lock.  One converter may be
// shared by threads: what it remembers is filled in blocks of days, each
// once, and read without a lock.
class LocalTimeZone {
 public:
  LocalTimeZone();
  explicit LocalTimeZone(std::unique_ptr<const ZoneRules> rules);
  ~LocalTimeZone();
  LocalTimeZone(const LocalTimeZone&) = delete;
  LocalTimeZone& operator=(const LocalTimeZone&) = delete;

  Instant instant(const LocalDateTime& t);

 private:
  struct Day {
    bool uniform;
    int64_t offset;  // seconds east of UTC, when uniform
  };
  static constexpr int kBlockDays = 512;
  struct Block {
    Day days[kBlockDays];
  };
  Day day_of(int64_t days_since_epoch);
  // Seconds east of UTC at `utc`: by the rules, or the C library's zone.
  int64_t offset_at(int64_t utc) const;
  std::unique_ptr<const ZoneRules> rules_;
  const Block& fill(std::size_t block);
  // Blocks from the year 1 on; the years a record can hold all fit.
  std::vector<std::atomic<const Block*>> blocks_;
  std::mutex filling_;
};

}  // namespace attendance

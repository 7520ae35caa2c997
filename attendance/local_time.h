// The host's time-zone rules (TZ, or the system's zoneinfo) applied to the
// local date-times that records carry, so that elapsed time is real elapsed
// time across a daylight-saving change.
#pragma once

#include <cstdint>
#include <unordered_map>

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

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int year, int month, int day);
// The proleptic Gregorian date `days` days after 1970-01-01 (time 0:00:00).
LocalDateTime civil_from_days(int64_t days);
// The date-time read as if it were UTC: seconds since the epoch.
int64_t as_utc_seconds(const LocalDateTime& t);

// Converts local date-times with the zone in force (call tzset() first when
// TZ changed).  Remembers, per local date, whether the zone's offset is the
// same all day, so that most conversions need no call into libc.
class LocalTimeZone {
 public:
  Instant instant(const LocalDateTime& t);

 private:
  struct Day {
    bool uniform;
    int64_t offset;  // seconds east of UTC, when uniform
  };
  Day day_of(int64_t local_midnight);
  std::unordered_map<int64_t, Day> days_;
  int64_t last_midnight_ = INT64_MIN;
  Day last_day_{};
  int last_date_ = -1;        // YYYYMMDD of the last conversion
  int64_t last_date_days_ = 0;  // and its days since the epoch
};

}  // namespace attendance

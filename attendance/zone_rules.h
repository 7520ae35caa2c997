// A named time zone's rules, read by this program itself rather than
// through the C library, whose one zone (TZ) serves the whole process: a
// server pairs each station's events by that station's own zone, from
// many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace attendance {

class LocalTimeZone;

class ZoneRules {
 public:
  // The rules of a zone file's bytes (TZif, version 1 to 4); its closing
  // POSIX rule carries them past the last transition.
  static std::unique_ptr<ZoneRules> from_zone_file(std::string_view bytes, std::string* why);
  // The rules of a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
  static std::unique_ptr<ZoneRules> from_posix_rule(std::string_view rule, std::string* why);
  // "Europe/Berlin" (the zone file under TZDIR, else /usr/share/zoneinfo)
  // or a POSIX TZ rule.  Names that would leave the zone directory are
  // refused.
  static std::unique_ptr<ZoneRules> load(const std::string& name, std::string* why);

  // Seconds east of UTC in force at the instant `utc`.
  int64_t offset_at(int64_t utc) const;

 private:
  struct Rule {
    int32_t standard = 0;        // seconds east of UTC
    bool has_dst = false;
    int32_t dst = 0;
    struct Date {
      char kind = 'M';           // 'J' (1..365, no 29 February), 'D' (0..365), 'M' (month.week.day)
      int day = 0, week = 0, month = 0;
      int32_t time = 7200;       // local seconds after midnight; may be negative or past a day
    } start, end;
  };
  static bool parse_rule(std::string_view text, Rule* rule);
  static int64_t transition(const Rule::Date& d, int year, int32_t offset_before);
  int64_t rule_offset(int64_t utc) const;

  std::vector<int64_t> transitions_;  // UTC seconds, ascending
  std::vector<int32_t> offsets_;      // in force from each transition on
  int32_t initial_ = 0;               // before the first
  bool has_rule_ = false;             // the rule after the last transition
  Rule rule_;
};

// The converter of the zone `name`, made once for the process and shared
// by every thread (LocalTimeZone remembers the days it has converted).
// nullptr and `*why` when the name is no zone this host knows.
LocalTimeZone* named_zone(const std::string& name, std::string* why);

}  // namespace attendance

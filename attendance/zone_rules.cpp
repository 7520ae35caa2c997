/*
 * Turns a TZif file or a POSIX TZ rule into the offset from UTC at a given instant, and keeps one
 * converter per zone name. named_zone calls ZoneRules::load for a name not yet asked for; load
 * tries the zone file first and then reads the name itself as a rule. Both parsers fill the same
 * fields: a table of transitions with the offset each one starts, the offset before the first, and
 * a yearly rule. offset_at then answers from the table, or from the rule once the table has run
 * out.
 */
#include "attendance/zone_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "attendance/local_time.h"

namespace attendance {

namespace {

// Reads up to 8 bytes without a bounds check, so the caller must have checked the length.
// Four-byte values are sign-extended: FF FF F1 F0 gives -3600.
int64_t big_endian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Reads a POSIX TZ rule from the front.
class RuleText {
 public:
  explicit RuleText(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // A failed read does not put the position back; parse_rule gives up at the first failure.
  bool name() {
    const std::size_t start = i_;
    if (take('<')) {
      while (!at_end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '+' || peek() == '-')) ++i_;
      // `start` is at the '<', hence the 1 taken off: "<+03>" stops at 4 and counts 3 characters.
      return i_ - start - 1 >= 3 && take('>');
    }
    while (!at_end() && std::isalpha(static_cast<unsigned char>(peek()))) ++i_;
    return i_ - start >= 3;
  }
  // Stops after three digits, so `v` cannot overflow; a fourth digit is left for the next step to
  // meet.
  bool number(int max, int* value) {
    int v = 0, digits = 0;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(peek())) && digits < 3) {
      v = v * 10 + (s_[i_++] - '0');
      ++digits;
    }
    *value = v;
    return digits > 0 && v <= max;
  }
  // [+-]hh[:mm[:ss]] as seconds.
  bool clock(int max_hours, int32_t* seconds) {
    // The sign covers minutes and seconds too: "-3:30" is -12600, not -3 hours plus 30 minutes.
    int sign = 1;
    if (take('-')) sign = -1;
    else take('+');
    int h = 0, m = 0, s = 0;
    if (!number(max_hours, &h)) return false;
    if (take(':')) {
      if (!number(59, &m)) return false;
      if (take(':') && !number(59, &s)) return false;
    }
    *seconds = sign * (h * 3600 + m * 60 + s);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// Fills `*rule` as it reads, so after a failure it is half written and the callers drop the whole
// object. "CET-1CEST,M3.5.0,M10.5.0/3" gives standard 3600, dst 7200, and an end time of 10800.
bool ZoneRules::parse_rule(std::string_view text, Rule* rule) {
  RuleText t(text);
  int32_t west = 0;
  if (!t.name() || !t.clock(24, &west)) return false;
  rule->standard = -west;  // POSIX counts hours west of UTC
  if (t.at_end()) return true;
  if (!t.name()) return false;
  rule->has_dst = true;
  rule->dst = rule->standard + 3600;
  if (!t.at_end() && t.peek() != ',') {
    if (!t.clock(24, &west)) return false;
    rule->dst = -west;
  }
  // Holds `t` by reference, so the end date is read from where the start date stopped.
  auto date = [&t](Rule::Date* d) {
    int n = 0;
    if (t.take('J')) {
      d->kind = 'J';
      if (!t.number(365, &n) || n < 1) return false;
      d->day = n;
    } else if (t.take('M')) {
      d->kind = 'M';
      if (!t.number(12, &d->month) || d->month < 1 || !t.take('.') || !t.number(5, &d->week) || d->week < 1 ||
          !t.take('.') || !t.number(6, &d->day))
        return false;
    } else {
      d->kind = 'D';
      if (!t.number(365, &n)) return false;
      d->day = n;
    }
    d->time = 7200;
    return !t.take('/') || t.clock(167, &d->time);
  };
  if (t.at_end()) {
    // No dates: the rule most zones without them have meant.
    rule->start = {'M', 0, 2, 3, 7200};
    // The braces follow the fields' order, kind, day, week, month, not the text's month.week.day:
    // the first Sunday of November, after a start on the second Sunday of March.
    rule->end = {'M', 0, 1, 11, 7200};
    return true;
  }
  return t.take(',') && date(&rule->start) && t.take(',') && date(&rule->end) && t.at_end();
}

// The instant (UTC) the date rule `d` names in `year`, its time read on the
// clock in force before it (`offset_before`).
int64_t ZoneRules::transition(const Rule::Date& d, int year, int32_t offset_before) {
  const int64_t jan1 = days_from_civil(year, 1, 1);
  int64_t day;
  if (d.kind == 'J') {
    // Day 60 is 1 March in every year, so from there on a leap year needs one day more.
    day = jan1 + d.day - 1 + (leap_year(year) && d.day >= 60 ? 1 : 0);
  } else if (d.kind == 'D') {
    day = jan1 + d.day;
  } else {
    const int64_t first = days_from_civil(year, d.month, 1);
    // `first` is negative before 1970; the second step of the modulo keeps the weekday in 0..6.
    const int first_weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    // Week 5 means the last such weekday, so a day past the month's end steps back a week. For
    // M10.5.0 in 2024 the month starts on a Tuesday: 1 + 5 + 28 = 34, which becomes 27.
    int dom = 1 + (d.day - first_weekday + 7) % 7 + (d.week - 1) * 7;
    while (dom > days_in_month(year, d.month)) dom -= 7;
    day = first + dom - 1;
  }
  return day * 86400 + d.time - offset_before;
}

int64_t ZoneRules::rule_offset(int64_t utc) const {
  if (!rule_.has_dst) return rule_.standard;
  // Division rounds toward zero, so the comparison takes off one more day for a negative
  // remainder: second -1 belongs to day -1, in 1969.
  const int year = civil_from_days((utc + rule_.standard) / 86400 - ((utc + rule_.standard) % 86400 < 0)).year;
  const int64_t start = transition(rule_.start, year, rule_.standard);
  const int64_t end = transition(rule_.end, year, rule_.dst);
  // Where the start falls later in the year than the end, as in the southern hemisphere, daylight
  // time runs across New Year and covers both ends of the year.
  const bool dst = start < end ? (utc >= start && utc < end) : (utc < end || utc >= start);
  return dst ? rule_.dst : rule_.standard;
}

int64_t ZoneRules::offset_at(int64_t utc) const {
  if (transitions_.empty()) return has_rule_ ? rule_offset(utc) : initial_;
  // Must come before the search below, which would otherwise step back past the first entry.
  if (utc < transitions_.front()) return initial_;
  if (has_rule_ && utc >= transitions_.back()) return rule_offset(utc);
  // Finds the first transition later than `utc`, so an instant equal to a transition already has
  // its new offset.
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
  return offsets_[static_cast<std::size_t>(after - transitions_.begin()) - 1];
}

std::unique_ptr<ZoneRules> ZoneRules::from_posix_rule(std::string_view rule, std::string* why) {
  auto z = std::unique_ptr<ZoneRules>(new ZoneRules);
  if (!parse_rule(rule, &z->rule_)) {
    *why = "not a POSIX TZ rule";
    return nullptr;
  }
  z->has_rule_ = true;
  z->initial_ = z->rule_.standard;
  return z;
}

std::unique_ptr<ZoneRules> ZoneRules::from_zone_file(std::string_view bytes, std::string* why) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  *why = "not a zone file";
  if (size < 44 || bytes.substr(0, 4) != "TZif") return nullptr;
  struct Counts {
    int64_t isut, isstd, leap, time, type, chars;
  };
  auto counts = [&](std::size_t at) {
    return Counts{big_endian(p + at + 20, 4), big_endian(p + at + 24, 4), big_endian(p + at + 28, 4),
                  big_endian(p + at + 32, 4), big_endian(p + at + 36, 4), big_endian(p + at + 40, 4)};
  };
  // The sections' sizes in bytes; a leap second entry is a time and a 4-byte correction.
  auto block_size = [](const Counts& c, int time_bytes) {
    return c.time * time_bytes + c.time + c.type * 6 + c.chars + c.leap * (time_bytes + 4) + c.isstd + c.isut;
  };
  Counts c = counts(0);
  // The bound keeps the size sums below to a few million, far from overflow.
  for (int64_t n : {c.isut, c.isstd, c.leap, c.time, c.type, c.chars})
    if (n < 0 || n > 100000) return nullptr;
  std::size_t at = 44;
  int time_bytes = 4;
  if (bytes[4] >= '2') {
    // Version 2 on: skip the 32-bit block for the 64-bit one after it.
    at += static_cast<std::size_t>(block_size(c, 4));
    if (at + 44 > size || bytes.substr(at, 4) != "TZif") return nullptr;
    c = counts(at);
    for (int64_t n : {c.isut, c.isstd, c.leap, c.time, c.type, c.chars})
      if (n < 0 || n > 100000) return nullptr;
    at += 44;
    time_bytes = 8;
  }
  // Type 0 is read even without transitions, so one type is required. With the whole block inside
  // `bytes`, the pointers below need no further size checks.
  if (c.type < 1 || at + static_cast<std::size_t>(block_size(c, time_bytes)) > size) return nullptr;
  auto z = std::unique_ptr<ZoneRules>(new ZoneRules);
  const unsigned char* times = p + at;
  const unsigned char* indices = times + c.time * time_bytes;
  const unsigned char* types = indices + c.time;
  auto type_offset = [&](int64_t type) { return static_cast<int32_t>(big_endian(types + type * 6, 4)); };
  for (int64_t i = 0; i < c.time; ++i) {
    if (indices[i] >= c.type) return nullptr;
    const int64_t t = big_endian(times + i * time_bytes, time_bytes);
    // offset_at searches by halves, so times out of order or repeated refuse the file.
    if (!z->transitions_.empty() && t <= z->transitions_.back()) return nullptr;
    z->transitions_.push_back(t);
    z->offsets_.push_back(type_offset(indices[i]));
  }
  z->initial_ = type_offset(0);
  if (time_bytes == 8) {
    // The footer: "\n" rule "\n"; an empty rule leaves the last offset on.
    std::size_t footer = at + static_cast<std::size_t>(block_size(c, time_bytes));
    if (footer < size && bytes[footer] == '\n') {
      const std::size_t end = bytes.find('\n', footer + 1);
      if (end != std::string_view::npos && end > footer + 1) {
        // A footer that does not parse refuses the whole file rather than leaving the last offset
        // in force.
        if (!parse_rule(bytes.substr(footer + 1, end - footer - 1), &z->rule_)) return nullptr;
        z->has_rule_ = true;
      }
    }
  }
  why->clear();
  return z;
}

std::unique_ptr<ZoneRules> ZoneRules::load(const std::string& name, std::string* why) {
  // A zone's name: letters, digits and "/_+-.", no part "." or "..", not
  // from the root.
  bool plain = !name.empty() && name.size() <= 255 && name.front() != '/';
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '+' && c != '-' && c != '.')
      plain = false;
  // Runs on while `start` equals the size, so that "Europe/" yields an empty last part and is
  // refused.
  for (std::size_t start = 0; plain && start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view part(name.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") plain = false;
    start = end + 1;
  }
  // A name that fails these checks may still be a rule, whose commas are not allowed in a file
  // name.
  if (plain) {
    const char* dir = std::getenv("TZDIR");
    const std::string path = std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string bytes;
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (bytes.size() < (1u << 20) && bytes.compare(0, 4, "TZif") == 0) {
        // Once the file has the zone file's mark, a failure is final and the name is not tried as
        // a rule.
        if (auto z = from_zone_file(bytes, why)) return z;
        *why = "'" + path + "' is not a zone file this program reads";
        return nullptr;
      }
    }
  }
  if (auto z = from_posix_rule(name, why)) return z;
  *why = "no zone file '" + name.substr(0, 64) + "' and not a POSIX TZ rule";
  return nullptr;
}

LocalTimeZone* named_zone(const std::string& name, std::string* why) {
  struct Known {
    std::unique_ptr<LocalTimeZone> zone;
    std::string why;
  };
  static std::mutex lock;
  static std::map<std::string, Known> known;
  // Names come from the stations' records: a bound on how many are kept.
  constexpr std::size_t kMostZones = 4096;
  // Held while the zone loads, so threads asking for the same new name load it once; requests for
  // other names wait meanwhile.
  std::lock_guard<std::mutex> hold(lock);
  auto found = known.find(name);
  if (found == known.end()) {
    if (known.size() >= kMostZones) {
      *why = "too many time zones named";
      return nullptr;
    }
    Known k;
    if (auto rules = ZoneRules::load(name, &k.why)) k.zone = std::make_unique<LocalTimeZone>(std::move(rules));
    // Failures are kept as well: they count toward the bound, and a zone file installed later is
    // not noticed by this process. Entries are never erased, so the pointers handed out stay valid
    // while the map lives.
    found = known.emplace(name, std::move(k)).first;
  }
  if (!found->second.zone) *why = found->second.why;
  return found->second.zone.get();
}

}  // namespace attendance

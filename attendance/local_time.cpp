#include "attendance/local_time.h"

#include "attendance/zone_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace attendance {

namespace {

// Seconds east of UTC in force at the instant `utc`, by the C library.
int64_t host_offset_at(int64_t utc) {
  const std::time_t t = static_cast<std::time_t>(utc);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Zone offsets never change twice within this span, so the offsets this far
// either side of a local time are the only ones it can have.
constexpr int64_t kReach = 2 * 86400;

// True when `path` is a zone file: a regular file starting "TZif".
// `*missing` when there is no such file at all.
bool is_zone_file(const std::string& path, bool* missing) {
  *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG;
    return false;
  }
  struct stat st;
  char magic[4] = {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, magic, 4) == 4 &&
                  std::memcmp(magic, "TZif", 4) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool check_time_zone(std::string* error) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') return true;
  const std::string_view value = tz;
  const bool file_only = value.front() == ':';
  const std::string_view name = file_only ? value.substr(1) : value;
  if (name.empty() || name == "UTC" || name == "GMT") return true;  // what the library falls back to anyway
  const char* zone_dir = std::getenv("TZDIR");
  const std::string path =
      name.front() == '/' ? std::string(name) : std::string(zone_dir && *zone_dir ? zone_dir : "/usr/share/zoneinfo") +
                                                    "/" + std::string(name);
  bool missing = false;
  if (is_zone_file(path, &missing)) return true;
  std::string not_a_rule;
  if (!file_only && ZoneRules::from_posix_rule(name, &not_a_rule) != nullptr) return true;
  constexpr std::size_t kShown = 60;
  std::string shown;
  for (std::size_t i = 0; i < value.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    shown += c < 32 || c == 127 ? '?' : static_cast<char>(c);
  }
  if (value.size() > kShown) shown += "...(" + std::to_string(value.size()) + " characters)";
  *error = "TZ '" + shown + "' names no time zone: " +
           (missing ? "there is no zone file '" + std::string(name.substr(0, kShown)) + (name.size() > kShown ? "..." : "") +
                          "' and it is not a POSIX TZ rule"
                    : "'" + path.substr(0, kShown) + (path.size() > kShown ? "..." : "") + "' is not a zone file") +
           "; set TZ to a zone such as Europe/Berlin, or unset it for the system's zone";
  return false;
}

int64_t days_from_civil(int y, int m, int d) {
  // Howard Hinnant's well-known civil-from-days inverse.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

LocalDateTime civil_from_days(int64_t days) {
  // The inverse of days_from_civil, by the same author.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  LocalDateTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
  return t;
}

int64_t as_utc_seconds(const LocalDateTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

namespace {

// The first day a record can hold (1 January of the year 1), and how many
// there are up to the end of 9999.
const int64_t kFirstDay = days_from_civil(1, 1, 1);
const int64_t kDayCount = days_from_civil(10000, 1, 1) - kFirstDay;

}  // namespace

LocalTimeZone::LocalTimeZone() : blocks_((kDayCount + kBlockDays - 1) / kBlockDays) {}

LocalTimeZone::LocalTimeZone(std::unique_ptr<const ZoneRules> rules) : LocalTimeZone() { rules_ = std::move(rules); }

int64_t LocalTimeZone::offset_at(int64_t utc) const { return rules_ ? rules_->offset_at(utc) : host_offset_at(utc); }

LocalTimeZone::~LocalTimeZone() {
  for (auto& b : blocks_) delete b.load(std::memory_order_relaxed);
}

const LocalTimeZone::Block& LocalTimeZone::fill(std::size_t block) {
  std::lock_guard<std::mutex> hold(filling_);
  if (const Block* done = blocks_[block].load(std::memory_order_acquire)) return *done;  // filled meanwhile
  auto* b = new Block;
  for (int i = 0; i < kBlockDays; ++i) {
    const int64_t midnight = (kFirstDay + static_cast<int64_t>(block) * kBlockDays + i) * 86400;
    const int64_t before = offset_at(midnight - kReach);
    const int64_t after = offset_at(midnight + 86400 + kReach);
    // Equal offsets either side, and the same at noon: no change that day.
    const bool uniform = before == after && offset_at(midnight + 43200 - before) == before;
    b->days[i] = {uniform, before};
  }
  blocks_[block].store(b, std::memory_order_release);
  return *b;
}

LocalTimeZone::Day LocalTimeZone::day_of(int64_t days) {
  if (days < kFirstDay || days >= kFirstDay + kDayCount) return {false, 0};  // outside the table: ask libc
  const auto index = static_cast<std::size_t>(days - kFirstDay);
  const std::size_t block = index / kBlockDays;
  const Block* b = blocks_[block].load(std::memory_order_acquire);
  return (b ? *b : fill(block)).days[index % kBlockDays];
}

Instant LocalTimeZone::instant(const LocalDateTime& t) {
  const int64_t days = days_from_civil(t.year, t.month, t.day);
  const int64_t local = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  const Day day = day_of(days);
  if (day.uniform) return {local - day.offset, LocalKind::unique};
  // A day with a change: try the offsets in force before and after it.
  const int64_t before = offset_at(local - kReach);
  const int64_t after = offset_at(local + kReach);
  const bool before_fits = offset_at(local - before) == before;
  const bool after_fits = offset_at(local - after) == after;
  if (before_fits && after_fits && before != after) {
    const int64_t a = local - before, b = local - after;
    return {a < b ? a : b, LocalKind::ambiguous};
  }
  if (before_fits) return {local - before, LocalKind::unique};
  if (after_fits) return {local - after, LocalKind::unique};
  return {local - before, LocalKind::nonexistent};
}

}  // namespace attendance

// Pieces of report rows, written straight into buffers: these run once
// per row or event, so they avoid streams and temporary strings.  Shared
// by the formats; not part of the report's interface.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "attendance/local_time.h"
#include "attendance/record.h"
#include "report/event_source.h"
#include "report/formats.h"
#include "report/pairing.h"
#include "stationdir/station_dir.h"

namespace report {

inline bool in_range(const Selection& range, int date) {
  return (range.from == 0 || date >= range.from) && (range.to == 0 || date <= range.to);
}

// Fast fixed-width pieces: these run once per event.
inline void put_uint(std::string& out, uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}
// Pieces of one row written into a small buffer, appended at once.
inline char* put_text(char* p, const char* s, std::size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}
// A string literal, its length counted by the compiler.
template <std::size_t N>
inline char* put_lit(char* p, const char (&s)[N]) {
  return put_text(p, s, N - 1);
}
// A named bay (R&D, OFF) as the records spell it, from the station
// directory's one list of bay names; nothing for the blank bay and none
// for a numbered one.
inline char* put_bay_name(char* p, attendance::Bay bay) {
  if (bay.kind != attendance::BayKind::rnd && bay.kind != attendance::BayKind::off) return p;
  const char* name = stationdir::kBayNames[bay.number];
  return put_text(p, name, std::strlen(name));
}
// "00" to "99", two characters each: numbers are written two digits at a
// time, since this runs several times a row.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// v in 0..99, as two digits.
inline void put_two(char*& p, int v) {
  std::memcpy(p, kDigitPairs + 2 * v, 2);
  p += 2;
}
// `v` right-aligned in `width` columns (no padding for 0).
inline void put_right(char*& p, uint64_t v, int width) {
  static constexpr uint64_t kPowersOfTen[] = {1ull,
                                              10ull,
                                              100ull,
                                              1000ull,
                                              10000ull,
                                              100000ull,
                                              1000000ull,
                                              10000000ull,
                                              100000000ull,
                                              1000000000ull,
                                              10000000000ull,
                                              100000000000ull,
                                              1000000000000ull,
                                              10000000000000ull,
                                              100000000000000ull,
                                              1000000000000000ull,
                                              10000000000000000ull,
                                              100000000000000000ull,
                                              1000000000000000000ull,
                                              10000000000000000000ull};
  // Its digits (those of v | 1): 1233 / 4096 is about log10(2), so `t` is
  // the digits of 2^bits less one, at most one more than v's less one.
  const uint64_t odd = v | 1;
  const int t = static_cast<int>((std::bit_width(odd) * 1233) >> 12);
  const int n = t - (odd < kPowersOfTen[t]) + 1;
  if (n < width) {
    std::memset(p, ' ', static_cast<std::size_t>(width - n));
    p += width - n;
  }
  char* const end = p + n;
  char* q = end;  // the digits from the last, two at a time
  for (; v >= 100; v /= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (v % 100), 2);
  }
  if (v >= 10) {
    std::memcpy(q - 2, kDigitPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  p = end;
}
// "YYYY-MM-DD" of a date key, "HH:MM:SS" of seconds of the day.
inline void put_date(char*& p, int date) {
  put_two(p, date / 1000000);
  put_two(p, date / 10000 % 100);
  *p++ = '-';
  put_two(p, date / 100 % 100);
  *p++ = '-';
  put_two(p, date % 100);
}
inline void put_clock(char*& p, int32_t s) {
  put_two(p, s / 3600);
  *p++ = ':';
  put_two(p, s / 60 % 60);
  *p++ = ':';
  put_two(p, s % 60);
}
// "+01:00": the zone's offset from UTC in force at the local time, read
// as the pairing reads it (a time shown twice as its first showing, a
// skipped time with the offset before the change); seconds only where
// the offset has them.
inline char* put_utc_offset(char* p, attendance::LocalTimeZone& zone, const attendance::LocalDateTime& t) {
  const int64_t east = attendance::as_utc_seconds(t) - zone.instant(t).utc_seconds;
  const int64_t a = east < 0 ? -east : east;
  *p++ = east < 0 ? '-' : '+';
  put_two(p, static_cast<int>(a / 3600 % 100));
  *p++ = ':';
  put_two(p, static_cast<int>(a / 60 % 60));
  if (a % 60 != 0) {
    *p++ = ':';
    put_two(p, static_cast<int>(a % 60));
  }
  return p;
}
inline void put_padded(std::string& out, std::string_view s, std::size_t width, bool right) {
  const std::size_t w = text_width(s);
  if (right) out.append(width > w ? width - w : 0, ' ');
  out.append(s);
  if (!right) out.append(width > w ? width - w : 0, ' ');
}
inline std::string uint_text(uint64_t v) {
  std::string s;
  put_uint(s, v);
  return s;
}



// The formats' bodies, each writing a whole report.
void events_table(Format format, EventSource& source, const Selection& range, const Heading& heading, Sink& out,
                  const std::function<void()>& tick);
void days_table(Format format, DaysBuilder& days, EventSource& source, const Selection& range,
                const Heading& heading, Sink& out);
void html_page(Kind kind, DaysBuilder& days, EventSource& source, const Selection& range, const Heading& heading,
               const std::vector<std::vector<PackedEvent>>& events, Sink& out);

}  // namespace report

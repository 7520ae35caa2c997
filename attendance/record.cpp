/*
 * Reads and writes the text form of one attendance record. parse_record picks one of two parsers
 * by the number of bytes at hand: fast_fields, which makes no end checks, when there are enough
 * for the longest record, else fields with a Cursor, which can tell a record cut off by the end of
 * the bytes from one that is wrong. Both parsers have to accept the same records, so a change to
 * the format must be made in each of them and in format_record.
 */
#include "attendance/record.h"

#include <cstring>

#include "stationdir/station_dir.h"

namespace attendance {

namespace {

// A year is exactly four digits: the station writes 1000 to 9999, and a
// shorter one is what a record cut short and continued by the next reads as.
constexpr int kFirstYear = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, as it indexes the table; the parsers test for month 0 before calling, and
// their limit of 12 covers the rest.
int days_in_month(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Walks the bytes of one candidate record.  Every step either succeeds,
// runs out of bytes (the record may still be coming) or fails.
class Cursor {
 public:
  Cursor(const char* p, const char* end) : p_(p), begin_(p), end_(end) {}

  bool out_of_bytes() const { return short_; }
  uint32_t used() const { return static_cast<uint32_t>(p_ - begin_); }

  // One exact byte.
  bool literal(char c) {
    if (p_ == end_) return run_short();
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

  // Exact bytes, such as the name.
  bool text(std::string_view s) {
    // Bytes that run out while still matching count as short: for the name CLERK, "CLE" may yet
    // grow into it, "CLX" cannot. On a mismatch p_ stays put, so fields can try the next bay name
    // from the same place.
    const std::size_t have = static_cast<std::size_t>(end_ - p_);
    if (have < s.size()) {
      if (std::memcmp(p_, s.data(), have) == 0) return run_short();
      return false;
    }
    if (std::memcmp(p_, s.data(), s.size()) != 0) return false;
    p_ += s.size();
    return true;
  }

  // A decimal number without leading zeros, at most `max`, followed by the
  // byte `stop` (taken as well).
  bool number(int max, char stop, int* value) {
    if (p_ == end_) return run_short();
    if (!is_digit(*p_)) return false;
    int v = *p_++ - '0';
    // After a 0 no more digits are taken, so "07:" fails at the 7, where the stop should be.
    if (v != 0) {
      while (p_ != end_ && is_digit(*p_)) {
        v = v * 10 + (*p_++ - '0');
        // Checked at each digit, so v cannot overflow however long the run is.
        if (v > max) return false;
      }
    }
    if (v > max) return false;
    // More digits may still come: "20" at the end of the bytes could be the start of 2017, so no
    // value is given until the stop is seen.
    if (p_ == end_) return run_short();
    if (*p_ != stop) return false;
    ++p_;
    *value = v;
    return true;
  }

 private:
  bool run_short() {
    short_ = true;
    return false;
  }
  const char* p_;
  const char* begin_;
  const char* end_;
  bool short_ = false;
};

// Returns invalid for a cut-off record as well; the caller asks the cursor which of the two it
// was. `out` is written only after the last check has passed, and its length and raw bytes are
// left to the caller.
Parse fields(Cursor& c, std::string_view name, Record* out) {
  int staff, status, bay_no = 0, h, mi, s, d, mo, y;
  if (!c.number(255, ' ', &staff)) return Parse::invalid;
  if (!c.text(name) || !c.literal(' ')) return Parse::invalid;
  Bay bay;
  if (c.literal(' ')) {
    bay = {BayKind::blank, 0};
  } else if (c.out_of_bytes()) {
    return Parse::invalid;
  } else if (c.text(stationdir::kBayNames[1])) {
    bay = {BayKind::rnd, 1};
  } else if (c.out_of_bytes()) {
    return Parse::invalid;
  } else if (c.text(stationdir::kBayNames[2])) {
    bay = {BayKind::off, 2};
  } else if (c.out_of_bytes()) {
    return Parse::invalid;
  } else {
    if (!c.number(255, ' ', &bay_no)) return Parse::invalid;
    if (bay_no < 3) return Parse::invalid;  // bays 0..2 are written by name
    bay = {BayKind::number, static_cast<uint8_t>(bay_no)};
  }
  // number() has already taken the space after a numbered bay; a blank or named one still has its
  // space to come.
  if (bay.kind != BayKind::number && !c.literal(' ')) return Parse::invalid;
  if (!c.number(255, ' ', &status)) return Parse::invalid;
  if (!c.number(23, ':', &h) || !c.number(59, ':', &mi) || !c.number(60, '|', &s)) return Parse::invalid;
  if (!c.number(31, '/', &d) || !c.number(12, '/', &mo) || !c.number(9999, ' ', &y)) return Parse::invalid;
  // A shorter cut of the bytes could not tell these from a prefix, so they
  // are checked once the whole record is there.
  if (d == 0 || mo == 0 || y < kFirstYear || d > days_in_month(y, mo)) return Parse::invalid;
  out->staff = staff;
  out->name = name;
  out->bay = bay;
  out->status = status;
  out->when = {y, mo, d, h, mi, s};
  return Parse::record;
}

// The same fields once at least a whole record's worth of bytes is there,
// so that no step needs to look for the end: the common case, kept lean.

inline const char* fast_number(const char* p, unsigned max, char stop, int* out) {
  // Unsigned, so a byte below '0' wraps to a huge value and the one test against 9 rejects it too.
  unsigned d = static_cast<unsigned char>(*p) - '0';
  if (d > 9) return nullptr;
  unsigned v = d;
  ++p;
  if (v == 0) {
    if (static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') <= 9) return nullptr;  // a leading zero
  } else {
    while ((d = static_cast<unsigned char>(*p) - '0') <= 9) {
      v = v * 10 + d;
      ++p;
      // With no end pointer, this also bounds the reading: with a limit of 255, a run of digits is
      // given up at the fourth at the latest.
      if (v > max) return nullptr;
    }
  }
  if (v > max || *p != stop) return nullptr;
  *out = static_cast<int>(v);
  return p + 1;
}

template <typename Word>
inline Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Word-wide compare of the name (overlapping last word), since every record
// holds it.
inline bool same_bytes(const char* p, std::string_view s) {
  const std::size_t n = s.size();
  const char* q = s.data();
  if (n >= 8) {
    // For 11 bytes the loop compares bytes 0..7 and the last load 3..10, so no byte past the name
    // is touched.
    for (std::size_t i = 0; i + 8 <= n; i += 8)
      if (load<uint64_t>(p + i) != load<uint64_t>(q + i)) return false;
    return load<uint64_t>(p + n - 8) == load<uint64_t>(q + n - 8);
  }
  if (n >= 4) return load<uint32_t>(p) == load<uint32_t>(q) && load<uint32_t>(p + n - 4) == load<uint32_t>(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

Parse fast_fields(const char* p, std::string_view name, Record* out) {
  const char* const begin = p;
  int staff, status, bay_no = 0, h, mi, s, d, mo, y;
  if (!(p = fast_number(p, 255, ' ', &staff))) return Parse::invalid;
  if (!same_bytes(p, name) || p[name.size()] != ' ') return Parse::invalid;
  p += name.size() + 1;
  Bay bay;
  if (p[0] == ' ') {
    if (p[1] != ' ') return Parse::invalid;
    p += 2;
  } else if (p[0] == 'R' || p[0] == 'O') {
    const bool rnd = p[0] == 'R';
    // The letters are spelled out here but taken from kBayNames in fields, so a changed name has
    // to be changed in both places.
    if (rnd ? (p[1] != '&' || p[2] != 'D') : (p[1] != 'F' || p[2] != 'F')) return Parse::invalid;
    if (p[3] != ' ') return Parse::invalid;
    bay = rnd ? Bay{BayKind::rnd, 1} : Bay{BayKind::off, 2};
    p += 4;
  } else {
    if (!(p = fast_number(p, 255, ' ', &bay_no)) || bay_no < 3) return Parse::invalid;
    bay = {BayKind::number, static_cast<uint8_t>(bay_no)};
  }
  if (!(p = fast_number(p, 255, ' ', &status))) return Parse::invalid;
  if (!(p = fast_number(p, 23, ':', &h)) || !(p = fast_number(p, 59, ':', &mi)) || !(p = fast_number(p, 60, '|', &s)))
    return Parse::invalid;
  if (!(p = fast_number(p, 31, '/', &d)) || !(p = fast_number(p, 12, '/', &mo)) ||
      !(p = fast_number(p, 9999, ' ', &y)))
    return Parse::invalid;
  // No month has fewer than 28 days, so only days 29 to 31 need the lookup: 29/2/2016 passes,
  // 29/2/2017 does not.
  if (d == 0 || mo == 0 || y < kFirstYear || (d > 28 && d > days_in_month(y, mo))) return Parse::invalid;
  out->staff = staff;
  out->name = name;
  out->bay = bay;
  out->status = status;
  out->when = {y, mo, d, h, mi, s};
  out->length = static_cast<uint32_t>(p - begin);
  return Parse::record;
}

}  // namespace

std::string bay_text(Bay bay) {
  switch (bay.kind) {
    case BayKind::blank: return stationdir::kBayNames[0];
    case BayKind::rnd: return stationdir::kBayNames[1];
    case BayKind::off: return stationdir::kBayNames[2];
    case BayKind::number: break;
  }
  return std::to_string(bay.number);
}

Parse parse_whole_record(std::string_view bytes, std::string_view name, Record* out) {
  if (name.empty()) return Parse::invalid;
  if (bytes.size() < name.size() + kLongestRecordFields) return parse_record_checking_end(bytes, name, out);
  const Parse p = fast_fields(bytes.data(), name, out);
  if (p == Parse::record) out->raw = bytes.substr(0, out->length);
  return p;
}

Parse parse_record_checking_end(std::string_view bytes, std::string_view name, Record* out) {
  if (name.empty()) return Parse::invalid;
  Cursor c(bytes.data(), bytes.data() + bytes.size());
  const Parse p = fields(c, name, out);
  if (p == Parse::record) {
    out->length = c.used();
    out->raw = bytes.substr(0, out->length);
    return p;
  }
  // LogReader::next depends on the difference: on incomplete it reads more bytes and tries again,
  // on invalid it steps one byte on.
  return c.out_of_bytes() ? Parse::incomplete : Parse::invalid;
}

Parse parse_record(std::string_view bytes, std::string_view name, Record* out) {
  return bytes.size() >= name.size() + kLongestRecordFields ? parse_whole_record(bytes, name, out)
                                                            : parse_record_checking_end(bytes, name, out);
}

// Numbers go out unpadded, as the parsers refuse leading zeros: 9:05:07 on 3 March 2017 becomes
// "9:5:7|3/3/2017 ". Ranges are not checked here, so keeping to those the parsers accept is up to
// the caller.
std::string format_record(int staff, std::string_view name, Bay bay, int status, const LocalDateTime& w) {
  std::string r = std::to_string(staff);
  r += ' ';
  r += name;
  r += ' ';
  r += bay_text(bay);
  r += ' ';
  r += std::to_string(status);
  r += ' ';
  r += std::to_string(w.hour) + ':' + std::to_string(w.minute) + ':' + std::to_string(w.second) + '|';
  // The closing space belongs to the record: without it the parsers could not tell that the year
  // is complete.
  r += std::to_string(w.day) + '/' + std::to_string(w.month) + '/' + std::to_string(w.year) + ' ';
  return r;
}

}  // namespace attendance

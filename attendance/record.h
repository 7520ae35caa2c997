// One attendance record as the station appends it to an employee's log:
//
//   STNO NAME BAY STATUS H:M:S|D/M/YYYY
//
// five fields, each followed by one blank, no line break between records;
// the year has exactly four digits.
// The name is the log's own file name, so a name holding blanks is found by
// comparing bytes, never by splitting at blanks.  Numbers carry no leading
// zeros; the bay is a single blank, "R&D", "OFF" or the bay's number (3 and
// up, for which the station has no name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace attendance {

enum class BayKind : uint8_t { blank, rnd, off, number };

struct Bay {
  BayKind kind = BayKind::blank;
  uint8_t number = 0;  // the bay index: 0 blank, 1 R&D, 2 OFF, 3..255 as written
  bool operator==(const Bay&) const = default;
};

// The bay as the record holds it: " ", "R&D", "OFF" or the number.
std::string bay_text(Bay bay);
// The bay the logging unit sends as `number` (0..255); inline, since a
// report turns every event it keeps packed back into one.
inline Bay bay_numbered(uint8_t number) {
  switch (number) {
    case 0: return {BayKind::blank, 0};
    case 1: return {BayKind::rnd, 1};
    case 2: return {BayKind::off, 2};
    default: return {BayKind::number, number};
  }
}

// A local date and time exactly as the record writes it; no zone attached.
struct LocalDateTime {
  int year = 0, month = 0, day = 0;     // 1000..9999 in a record, 1..12, 1..31 (checked against the month)
  int hour = 0, minute = 0, second = 0; // 0..23, 0..59, 0..60 (a leap second as a clock shows it)

  // YYYYMMDDHHMMSS as one number: orders like the date-time itself.
  int64_t key() const {
    return ((((static_cast<int64_t>(year) * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 + second;
  }
  int date_key() const { return (year * 100 + month) * 100 + day; }  // YYYYMMDD
  bool operator==(const LocalDateTime&) const = default;
};

// A record found in a log.  The views point into the reader's buffer and
// stay valid until the reader is asked for its next step.
struct Record {
  std::string_view log;   // the log's file name, bytes as stored (CP437)
  uint64_t offset = 0;    // byte offset of the record's first byte in the log
  uint32_t length = 0;    // bytes of the record, its last blank included
  std::string_view raw;   // those bytes
  int staff = 0;          // staff number, 0..255
  std::string_view name;  // the employee's name field (the same bytes as `log`)
  Bay bay;
  int status = 0;         // status number, 0..255
  LocalDateTime when;
};

enum class Parse {
  record,      // a whole record starts at the first byte
  incomplete,  // the bytes are the start of a record, but it is not all there yet
  invalid,     // no record starts at the first byte
};

// Parses the record that may start at bytes[0] in the log named `name`.  On
// Parse::record fills every field of `*out` but `log` and `offset`.
Parse parse_record(std::string_view bytes, std::string_view name, Record* out);

// The two ways parse_record reads, open so that tests run every case through
// each.  Bytes that hold at least kLongestRecordFields past the name's
// length -- nearly every record of a log -- hold a whole record if one
// starts there, and are read without looking for their end; fewer are read
// with a check for the end at every step, since the record may still be
// coming.  parse_whole_record takes the checking way for fewer bytes.
inline constexpr std::size_t kLongestRecordFields = 3 + 1 + 1 + 3 + 1 + 3 + 1 + 20;  // all but the name
Parse parse_record_checking_end(std::string_view bytes, std::string_view name, Record* out);
Parse parse_whole_record(std::string_view bytes, std::string_view name, Record* out);

// "17 CLERK R&D 2 9:5:7|3/3/2004 ": the record text the station writes.
std::string format_record(int staff, std::string_view name, Bay bay, int status, const LocalDateTime& when);

}  // namespace attendance

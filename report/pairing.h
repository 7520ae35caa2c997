// From events to days: one row per employee and day, with the day's first
// and last event, its count and its worked time, and remarks naming every
// event that pairing could not use.
//
// An in followed by the same employee's next out is a pair, counted for the
// day of its in, as long as it lasts no longer than the longest shift.
// Elapsed time is real time by the host's zone rules.  A status repeated
// within the repeat window is named and otherwise left out of the pairing.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "attendance/local_time.h"
#include "report/event_source.h"
#include "stationdir/station_dir.h"

namespace report {

struct PairingRules {
  std::bitset<256> in, out;  // status numbers that start and end a stretch of work
  int max_shift_hours = stationdir::kDefaultMaxShiftHours;
  int repeat_seconds = stationdir::kDefaultRepeatSeconds;
  bool configured() const { return in.any() && out.any(); }
};

// What a day's timeline shows: a bar from an in to its out, or a mark for an
// event that is not part of a pair.  Seconds from the day's local midnight
// on the clock's face; a bar that goes on past midnight ends at 86400 and the
// next day holds the rest from 0.
struct Mark {
  int date;          // YYYYMMDD
  int32_t start;     // seconds of the day
  int32_t end;       // == start for a single event
  bool carried;      // the rest of a bar begun the day before
  bool continues;    // the bar goes on into the next day
};

// What one remark of a day names.  `exception` items are the day's open
// items (counted in DayRow::exceptions); the others only inform.
enum class RemarkKind : uint8_t {
  correction,          // a punch a timekeeper added or voided
  shift_end,           // an out that ends the shift begun on an earlier day
  clock_change,        // a time a clock change makes doubtful
  in_without_out,      // an in no out follows
  longer_than_shift,   // an in whose out comes after the longest shift
  out_without_in,      // an out no in goes before
  repeat,              // a status repeated within the repeat window
};
struct RemarkItem {
  RemarkKind kind;
  bool exception;
  std::string text;
};

struct DayRow {
  int date = 0;              // YYYYMMDD
  int32_t first = 0, last = 0;  // seconds of the day, as written
  uint32_t events = 0;
  int64_t worked = 0;        // seconds, of the pairs begun this day
  bool has_pair = false;
  bool has_unpaired = false;
  bool not_paired = false;   // its builder's rules pair nothing (no status_in or status_out)
  uint32_t remarks = 0;      // index into Days::remarks (0: none)
  uint32_t exceptions = 0;   // remarks naming an event pairing could not use, or a clock-change time
  uint32_t shift_ends = 0;   // outs that end a shift begun on an earlier day
  // The employee was there this day: an event other than the end of a
  // shift begun the day before.
  bool present() const { return events > shift_ends; }
};

struct Employee {
  uint32_t stream = 0;
  int staff = 0;
  std::vector<DayRow> rows;   // by date
  std::vector<Mark> marks;    // only when timelines are asked for
};

class DaysBuilder {
 public:
  // `zone` (by default the builder's own) may be shared by builders used
  // one after another, so that its memory of the days serves them all.
  DaysBuilder(PairingRules rules, bool with_marks, attendance::LocalTimeZone* zone = nullptr);

  // Events of one employee must come in their log's order; the source's
  // time order across logs does that.
  void add(const Event& e);
  // Ends every stretch still open.  Call once, after the last event.
  void finish();
  // Takes over the employees of `other` (finished, and given other streams'
  // events than this one) after this one's own: builders that each read
  // some streams, joined in stream order, give the rows one builder reading
  // all of them stream after stream gives.  Only for writing rows after.
  void absorb(DaysBuilder&& other);

  // Worked time of a row as H:MM; empty when it cannot be computed.
  std::string worked_text(const DayRow& row) const;
  // The same into `out` (room for 24 bytes); its length.
  std::size_t put_worked(char* out, const DayRow& row) const;
  const std::string& remark_text(const DayRow& row) const { return remarks_[row.remarks]; }
  // Keeps each row's remarks apart too, in their order, for remark_items().
  // Call before the first add().
  void keep_remark_items() { keep_items_ = true; }
  const std::vector<RemarkItem>& remark_items(const DayRow& row) const {
    static const std::vector<RemarkItem> none;
    return row.remarks < items_.size() ? items_[row.remarks] : none;
  }

  std::vector<Employee>& employees() { return employees_; }
  const PairingRules& rules() const { return rules_; }
  bool with_marks() const { return with_marks_; }
  // Index of the employee an event belongs to (after add()).
  uint32_t employee_of(const Event& e);

 private:
  struct Open {
    bool any = false;
    int64_t utc = 0;
    attendance::LocalDateTime when;
  };
  struct State {
    Open open;
    bool has_last = false;
    int last_status = 0;
    int64_t last_utc = 0;
  };
  DayRow& row_for(Employee& emp, int date);
  // A remark about the time `at` (seconds of the day) of the day `date`.
  // `exception`: the remark names an open exception (counted in the row).
  void remark(Employee& emp, int date, int32_t at, RemarkKind kind, std::string text, bool exception = true);
  void unpaired_in(Employee& emp, const Open& open, RemarkKind kind, const char* why);
  void mark(Employee& emp, const attendance::LocalDateTime& t);
  void bar(Employee& emp, const Open& from, const attendance::LocalDateTime& to);

  PairingRules rules_;
  bool with_marks_;
  std::unique_ptr<attendance::LocalTimeZone> own_zone_;  // when none is shared
  attendance::LocalTimeZone& zone_;
  std::vector<Employee> employees_;
  std::vector<State> states_;
  std::vector<int32_t> index_;  // stream * 256 + staff -> employee + 1
  std::vector<std::string> remarks_{""};
  bool keep_items_ = false;
  std::vector<std::vector<RemarkItem>> items_;  // by remark index, when kept
  // Until finish(): each remark's parts and the times they name.
  struct PendingRemark {
    int32_t at;
    RemarkItem item;
  };
  std::vector<std::vector<PendingRemark>> remark_parts_{{}};
};

// "HH:MM:SS" of seconds of the day; "YYYY-MM-DD" of a date key.
std::string clock_text(int32_t seconds);
std::string date_text(int date);
// A status as a day's remarks name it: "in", "out" or "status N".
std::string status_word(const PairingRules& rules, int status);

}  // namespace report

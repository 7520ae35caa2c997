// Where a report's events come from: the logs of a station directory, or
// rows collected from several stations.  The core (pairing and the formats)
// reads them through this interface only.
#pragma once

#include <bitset>
#include <cstdint>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "attendance/record.h"

namespace report {

struct StationSettings;  // report/totals.h

// One log (one employee's file) as a source knows it.
struct Stream {
  std::string station;  // the station it came from; empty for a station directory's own logs
  std::string log;      // the log's file name, UTF-8
  std::string name;     // the employee's name, UTF-8 (the station names a log after its employee)
};

// A timekeeper's correction of an event, as a source holds it.
struct Correction {
  bool voided = false;  // the record is voided: only named in the days' remarks
  std::string note;     // who and why: "added by anna: forgot to punch out"
};

// One attendance event.  `stream` identifies its log: events of one stream
// come in the order the log holds them.
struct Event {
  uint32_t stream = 0;
  int staff = 0;
  attendance::Bay bay;
  int status = 0;
  attendance::LocalDateTime when;  // as written, local time
  uint64_t offset = 0;             // byte offset in the log
  const Correction* correction = nullptr;  // held by the source; nullptr for a record as written
};

// An event in two words, as events wait in memory (a record as written:
// no correction, and its stream known from where it waits).  The first word
// holds the time stamp's fields above staff, status and bay number, so that
// it orders by time; merge_key() puts a stream number in their place.
class PackedEvent {
 public:
  static constexpr int kStreamBits = 24;  // the merge key's room for a stream number
  static constexpr uint64_t kStreamMask = (uint64_t{1} << kStreamBits) - 1;

  PackedEvent() = default;
  PackedEvent(int staff, attendance::Bay bay, int status, const attendance::LocalDateTime& t, uint64_t offset)
      : fields_(time_key(t) << kStreamBits | static_cast<uint64_t>(staff & 0xff) << 16 |
                static_cast<uint64_t>(status & 0xff) << 8 | bay.number),
        offset_(offset) {}
  explicit PackedEvent(const Event& e) : PackedEvent(e.staff, e.bay, e.status, e.when, e.offset) {}

  // Orders by time, then by stream: one compare for a merge.
  uint64_t merge_key(uint32_t stream) const { return (fields_ & ~kStreamMask) | stream; }
  static uint32_t stream_of(uint64_t merge_key) { return static_cast<uint32_t>(merge_key & kStreamMask); }

  Event unpack(uint32_t stream) const {
    const auto bay = static_cast<uint8_t>(fields_ & 0xff);
    const uint64_t when = fields_ >> kStreamBits;
    Event e;
    e.stream = stream;
    e.staff = static_cast<int>(fields_ >> 16 & 0xff);
    e.status = static_cast<int>(fields_ >> 8 & 0xff);
    e.bay = attendance::bay_numbered(bay);
    e.when = {static_cast<int>(when >> 26),      static_cast<int>(when >> 22 & 0xf),
              static_cast<int>(when >> 17 & 0x1f), static_cast<int>(when >> 12 & 0x1f),
              static_cast<int>(when >> 6 & 0x3f),  static_cast<int>(when & 0x3f)};
    e.offset = offset_;
    return e;
  }

 private:
  // The time stamp in 40 bits: year (14), month, day, hour, minute, second.
  static uint64_t time_key(const attendance::LocalDateTime& t) {
    return static_cast<uint64_t>(t.year) << 26 | static_cast<uint64_t>(t.month) << 22 |
           static_cast<uint64_t>(t.day) << 17 | static_cast<uint64_t>(t.hour) << 12 |
           static_cast<uint64_t>(t.minute) << 6 | static_cast<uint64_t>(t.second);
  }
  uint64_t fields_ = 0;
  uint64_t offset_ = 0;
};

// Which events a report asks for.  Dates are YYYYMMDD keys; 0 is open.
struct Selection {
  int from = 0, to = 0;
  std::set<int> staff;  // empty: everyone
  // A central database's events: the records as shipped, without the
  // corrections (--raw); and, for days, the voided records too.
  bool as_shipped = false;
  bool with_voided = false;
  // A central database's stations' own settings and payroll numbers, for
  // totals over stations that each pair and count by their own; the
  // source then reads as much more before and after the dates as the
  // stations' longest shift reaches.
  bool with_settings = false;
  // A central database's events station after station, each station's in
  // time order, rather than all in time order: enough for a reader that
  // pairs each station apart, and the server need not sort them.
  bool station_after_station = false;
  // Only every `shares`-th station of those asked for (or visible), from
  // the `share`-th on: sources of stations apart, one a connection, that
  // together read them all.
  int share = 0, shares = 1;
  bool wants_staff(int s) const { return staff.empty() || staff.count(s) != 0; }
};

// Events of one stream as a source hands them over, a batch at a time.
struct Batch {
  std::vector<PackedEvent> events;  // in the stream's stored order
  // Messages about the input met while reading, each with the index of the
  // event it comes before (events.size(): after the last): said by the
  // reader through EventSource::say() once it reaches that place.
  std::vector<std::pair<std::size_t, std::string>> notices;
  bool last = false;  // the stream ends after these
};

// How far a range of a station is approved for payroll.
struct ApprovalState {
  std::string station;
  bool approved = false;  // every day of the range lies in a standing approval
  bool changed = false;   // one of those approvals is changed since approval (a record arrived after it)
  std::string approvals;  // "approval 7 by anna (2024-03-04 to 2024-03-08), ..."
};

// A source either hands over its streams apart -- each read in its stored
// order, batch by batch, on any thread -- or merges them itself and hands
// over one event after another in time order.  report/merge.h reads either
// kind in time order.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The stream `id` of an event handed over, and how many streams are known
  // so far (ids run from 0).
  virtual const Stream& stream(uint32_t id) const = 0;
  virtual uint32_t stream_count() const = 0;
  // True when events come from more than one station, so that every format
  // shows a station column.
  virtual bool has_stations() const { return false; }
  // What was read, for the report's heading: "station directory /srv/x".
  virtual std::string origin() const = 0;
  // True when part of the input could not be read (already reported).
  virtual bool incomplete() const = 0;
  // True when an input the report needs could not be read at all (already
  // reported): the report is not to be taken as made.
  virtual bool failed() const { return false; }

  // Streams apart: all known before reading, each read by read_batch().
  virtual bool streams_apart() const { return false; }
  // The next batch of stream `id`, at most `room` events; batch->last at
  // its end.  Several streams may be read at once, each on one thread at a time.
  virtual void read_batch(uint32_t /*id*/, Batch* batch, std::size_t /*room*/) { *batch = {{}, {}, true}; }
  // A source that can hand over what read_batch() handed over of stream
  // `id` again, in parts of kPartEvents events, gives each part's staff
  // numbers (empty: it cannot, and a caller keeps what it needs).
  static constexpr uint64_t kPartEvents = 4096;
  virtual std::vector<std::bitset<256>> parts_to_read_again(uint32_t /*id*/) const { return {}; }
  // Part `part` of those events again, and none that came in since; when
  // the stream cannot be read the same again, a message says so (once) and
  // the input is incomplete.  May run on several threads at once.
  virtual void read_again(uint32_t /*id*/, uint32_t /*part*/, Batch* batch) { *batch = {{}, {}, true}; }
  // Says a message a batch held, or one about what was read.
  virtual void say(const std::string& /*notice*/) {}

  // Merged: the next event, ordered by `when` (ties by stream), each
  // stream's own events in stored order.  False at the end.
  virtual bool next(Event* /*event*/) { return false; }

  // A source of several stations that knows each one's settings (asked
  // for by Selection::with_settings): station `station`'s, nullptr when it
  // has none; and the payroll number of a staff number there, empty when
  // none is set.
  virtual const StationSettings* station_settings(const std::string& /*station*/) const { return nullptr; }
  // True when it knows them: days, events and totals then pair each
  // station by its own settings and zone, never the report's.
  virtual bool knows_station_settings() const { return false; }
  virtual std::string payroll_no(const std::string& /*station*/, int /*staff*/) const { return {}; }
  // A source that keeps approvals (a central database's): how far the
  // range `from` to `to` of each of `stations` is approved, after its
  // events were read.  False when they could not be read: the source has
  // said why and is failed().  A source without approvals has none.
  virtual bool approval_states(const std::vector<std::string>& /*stations*/, int /*from*/, int /*to*/,
                               std::vector<ApprovalState>* states) {
    states->clear();
    return true;
  }

  struct Progress {
    uint64_t files_done = 0, files_total = 0;
    uint64_t bytes_done = 0, bytes_total = 0;
  };
  virtual Progress progress() const { return {}; }
};

}  // namespace report

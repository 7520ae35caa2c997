// Where a report's events come from.  The core (pairing and the formats)
// reads events from any source that hands them over in time order: the logs
// of a station directory, or rows collected from several stations.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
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

// One attendance event.  `stream` identifies its log: events of one stream
// come in the order the log holds them.
// A timekeeper's correction of an event, as a source holds it.
struct Correction {
  bool voided = false;  // the record is voided: only named in the days' remarks
  std::string note;     // who and why: "added by anna: forgot to punch out"
};

struct Event {
  uint32_t stream = 0;
  int staff = 0;
  attendance::Bay bay;
  int status = 0;
  attendance::LocalDateTime when;  // as written, local time
  uint64_t offset = 0;             // byte offset in the log
  const Correction* correction = nullptr;  // held by the source; nullptr for a record as written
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
  bool wants_staff(int s) const { return staff.empty() || staff.count(s) != 0; }
};

// A stretch of a source's merge: its events come after every event of the
// stretches before it and before every event of those after it, so that
// stretches can be merged on threads of their own and written in order.
class Stretch {
 public:
  virtual ~Stretch() = default;
  // Hands over the stretch's events in merge order (on any one thread), a
  // block of them at a time.
  virtual void merge(const std::function<void(const Event* events, std::size_t count)>& each) = 0;
  // Passes on the messages about the input that reading this stretch
  // met, in the order next() would have given them.  Called after merge(),
  // stretch after stretch, on the thread that asked for the stretches.
  virtual void pass_notices() = 0;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next event, ordered by `when` (ties by stream), each stream's own
  // events in stored order.  False at the end.
  virtual bool next(Event* event) = 0;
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

  // The caller needs each stream's events in their order, but not the
  // streams interleaved by time (days are put in order afterwards): a
  // source may then hand over one stream after another.  Call before next().
  virtual void allow_stream_order() {}

  // A source whose streams can be read apart, each from its own thread,
  // gets ready for that and says how many there are (0: it cannot, and
  // next() is used as before).  read_stream() then hands over
  // stream `id`'s events in stored order to `each`, holding back the
  // messages its reading gives; pass_notices(id) passes them on, to be
  // called from one thread in stream order once the stream is read.  Each
  // stream is read once, and next() is then not used.
  virtual uint32_t read_streams_apart() { return 0; }
  virtual void read_stream(uint32_t /*id*/, const std::function<void(const Event&)>& /*each*/) {}
  virtual void pass_notices(uint32_t /*id*/) {}

  // A source that can cut its merge into stretches of about `events`
  // events says so (false: next() is used as before); next_stretch() then
  // hands them over in order, nullptr at the end, and next() is not used.
  virtual bool cut_merge(std::size_t /*events*/) { return false; }
  virtual std::unique_ptr<Stretch> next_stretch() { return nullptr; }

  // True when, once every stream was read apart, the source can hand each
  // stream's events over again (read_stream_again()), so that a caller
  // need not keep them meanwhile.  Known before reading.
  virtual bool can_read_again() const { return false; }
  // Once stream `id` was read apart: in how many parts read_stream_again()
  // hands its events over.
  virtual uint32_t parts_to_read_again(uint32_t /*id*/) const { return 0; }
  // False when part `part` of stream `id` holds no event of staff number
  // `staff`: a caller after one employee's events need not read it.
  virtual bool part_holds_staff(uint32_t /*id*/, uint32_t /*part*/, int /*staff*/) const { return true; }
  // Hands over part `part` of the events read_stream(id) handed over, in
  // the same order (the parts one after another are all of them): none
  // that came in since, and no message about unreadable bytes a second
  // time.  May run on several threads at once, also for the same stream.
  // When the stream cannot be read the same again, the input is incomplete
  // and a message is held for pass_notices(id).
  virtual void read_stream_again(uint32_t /*id*/, uint32_t /*part*/,
                                 const std::function<void(const Event&)>& /*each*/) {}

  // A source of several stations that knows each one's settings (asked
  // for by Selection::with_settings): station `station`'s, nullptr when it
  // has none; and the payroll number of a staff number there, empty when
  // none is set.
  virtual const StationSettings* station_settings(const std::string& /*station*/) const { return nullptr; }
  virtual std::string payroll_no(const std::string& /*station*/, int /*staff*/) const { return {}; }

  struct Progress {
    uint64_t files_done = 0, files_total = 0;
    uint64_t bytes_done = 0, bytes_total = 0;
  };
  virtual Progress progress() const { return {}; }
};

}  // namespace report

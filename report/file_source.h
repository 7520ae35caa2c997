// The events of one station directory: its logs read side by side and
// merged by time stamp, one chunk of each log in memory at a time.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "attendance/log_reader.h"
#include "report/event_source.h"

namespace report {

class FileSource : public EventSource {
 public:
  // `notice` receives every message about the input (unreadable bytes, a
  // log that cannot be opened), one line without its newline.
  FileSource(Selection selection, std::function<void(const std::string&)> notice);
  ~FileSource() override;

  // Opens the directory and lists its logs: the files named after an
  // employee of the register, and the others that hold a record for their
  // own name (each other file is a notice).  False and `*error` when the
  // directory or any log cannot be read.
  bool open(const std::string& dir, std::string* error);

  bool next(Event* event) override;
  void allow_stream_order() override { stream_order_ = true; }
  const Stream& stream(uint32_t id) const override { return streams_[id]; }
  uint32_t stream_count() const override { return static_cast<uint32_t>(streams_.size()); }
  std::string origin() const override { return "station directory " + dir_; }
  bool incomplete() const override { return incomplete_; }
  bool failed() const override { return failed_; }
  Progress progress() const override;
  uint32_t read_streams_apart() override {
    apart_ = true;
    read_apart_ = true;
    return stream_count();
  }
  void read_stream(uint32_t id, const std::function<void(const Event&)>& each) override;
  void pass_notices(uint32_t id) override;
  bool cut_merge(std::size_t events) override;
  std::unique_ptr<Stretch> next_stretch() override;
  bool can_read_again() const override { return read_apart_; }
  uint32_t parts_to_read_again(uint32_t id) const override {
    return static_cast<uint32_t>(first_reads_[id].part_starts.size());
  }
  bool part_holds_staff(uint32_t id, uint32_t part, int staff) const override {
    return first_reads_[id].part_staff[part].test(static_cast<std::size_t>(staff));
  }
  void read_stream_again(uint32_t id, uint32_t part, const std::function<void(const Event&)>& each) override;

 private:
  // The time stamp's fields packed above the stream number: one compare
  // orders by time, then by stream.
  struct Head {
    uint64_t key;
    uint32_t stream() const { return static_cast<uint32_t>(key & kStreamMask); }
  };
  static constexpr int kStreamBits = 24;
  static constexpr uint64_t kStreamMask = (uint64_t{1} << kStreamBits) - 1;
  static uint64_t key_of(const attendance::LocalDateTime& t, uint32_t stream) {
    const uint64_t when = (static_cast<uint64_t>(t.year) << 26) | (static_cast<uint64_t>(t.month) << 22) |
                          (static_cast<uint64_t>(t.day) << 17) | (static_cast<uint64_t>(t.hour) << 12) |
                          (static_cast<uint64_t>(t.minute) << 6) | static_cast<uint64_t>(t.second);
    return (when << kStreamBits) | stream;
  }
  bool selected(const attendance::Record& r) const {
    const int date = r.when.date_key();
    return (selection_.from == 0 || date >= selection_.from) && (selection_.to == 0 || date <= selection_.to) &&
           selection_.wants_staff(r.staff);
  }
  // Reads the stream's next selected record into `*head`; false at its end.
  // Messages go to `notices` (nullptr: the notice callback).
  bool advance(uint32_t stream, attendance::Record* head, std::vector<std::string>* notices);
  bool advance(uint32_t stream) { return advance(stream, &heads_[stream], nullptr); }
  // The merge's next event of the stream into merge_heads_; false at its end.
  bool pull(uint32_t stream);

  // Reading ahead for the merge: threads parse each log's next records into
  // a batch while the merge takes those of the batch before, so parsing
  // runs on the other cores.  Two batches a log at most: memory stays
  // bounded whatever the logs' size.
  // An event in two words on its way between threads: the time stamp's
  // fields as in the merge's key, then staff, status and bay number.
  struct Packed {
    uint64_t fields;
    uint64_t offset;
  };
  static Packed pack(const attendance::Record& r) {
    return {key_of(r.when, 0) | static_cast<uint64_t>(r.staff) << 16 | static_cast<uint64_t>(r.status) << 8 |
                r.bay.number,
            r.offset};
  }
  static Event unpack(const Packed& p, uint32_t stream) {
    const uint64_t f = p.fields;
    const auto bay = static_cast<uint8_t>(f & 0xff);
    Event e;
    e.stream = stream;
    e.staff = static_cast<int>(f >> 16 & 0xff);
    e.status = static_cast<int>(f >> 8 & 0xff);
    e.bay = {bay == 0 ? attendance::BayKind::blank
             : bay == 1 ? attendance::BayKind::rnd
             : bay == 2 ? attendance::BayKind::off
                        : attendance::BayKind::number,
             bay};
    const uint64_t when = f >> kStreamBits;
    e.when = {static_cast<int>(when >> 26), static_cast<int>(when >> 22 & 0xf), static_cast<int>(when >> 17 & 0x1f),
              static_cast<int>(when >> 12 & 0x1f), static_cast<int>(when >> 6 & 0x3f), static_cast<int>(when & 0x3f)};
    e.offset = p.offset;
    return e;
  }
  // The merge's key of a packed event of `stream`.
  static uint64_t key_of_packed(const Packed& p, uint32_t stream) {
    return (p.fields & ~kStreamMask) | stream;
  }
  struct Batch {
    std::vector<Packed> events;
    std::vector<std::pair<std::size_t, std::string>> notices;  // each before the event it names
    bool last = false;                                         // the log ends after these
    bool in_order = true;                                      // its events' time stamps never go back
  };
  struct Lane {
    Batch taking;          // the merge's own
    std::size_t next = 0;  // its next event
    std::size_t next_notice = 0;
    Batch ready;           // filled ahead, when `has_ready`
    bool has_ready = false;
  };
  void start_reading_ahead(unsigned threads);
  void fill_ahead();                 // a reading thread
  void fill(uint32_t stream, Batch* batch);
  std::vector<Lane> lanes_;

  // Cutting the merge into stretches.  Each log's batches come in, in
  // order, as they are filled ahead; a stretch ends at a time stamp T that
  // every log's loaded events reach, and holds each log's longest run of
  // events stamped before T: the events the merge hands over before its
  // every head is at T or later.  Batches are shared by the stretches that
  // hold their events and freed with the last of them.
  class FileStretch;
  struct Loaded {
    Batch batch;
    uint64_t first;               // the log's count of events before this batch's first
    uint64_t first_key, last_key;  // the keys of its first and last events, if any
  };
  struct Track {
    std::deque<std::shared_ptr<const Loaded>> batches;  // the front holds the next event not in a stretch
    uint64_t begin = 0;       // that event, counted in the whole log (once out of time order)
    uint64_t loaded = 0;      // events of the log in batches so far
    uint64_t last_key = 0;    // the key of the last of them
    bool all_loaded = false;  // its last batch is in
    bool filling = false;     // a batch is being filled
    bool in_order = true;     // every event loaded so far stamped no earlier than the one before
    bool has_rest() const { return begin < loaded; }  // once out of time order
  };
  // For a log out of time order: the log's index of its first loaded
  // event from `begin` on keyed `key` or later; false when none is loaded.
  bool first_from(uint32_t stream, uint64_t key, uint64_t* index) const;
  void ask_fill(uint32_t stream);    // asks for the log's next batch, unless one is being filled
  void take_in(uint32_t stream);     // adds that batch to the log's, waiting for it
  static constexpr std::size_t kBatchesAhead = 3;  // a log's batches in memory, one more being filled
  static constexpr std::size_t kMostBatches = 4;   // more only when the merge could not move on otherwise
  std::vector<Track> tracks_;
  std::size_t stretch_events_ = 0;
  bool first_stretch_ = true;
  uint64_t cut_at_ = 0;  // every event keyed before it is in a stretch handed over
  std::deque<uint32_t> to_fill_;     // streams waiting for a batch
  std::vector<std::thread> ahead_;   // empty: no reading ahead
  std::mutex ahead_lock_;
  std::condition_variable wanted_, filled_;
  bool stopping_ = false;
  std::size_t batch_events_ = 0;
  std::vector<Event> merge_heads_;
  void sift_down(std::size_t i);
  void sift_up(std::size_t i);
  static bool before(const Head& a, const Head& b) { return a.key < b.key; }

  Selection selection_;
  std::function<void(const std::string&)> notice_;
  std::string dir_;
  int dir_fd_ = -1;
  std::vector<Stream> streams_;
  std::vector<std::unique_ptr<attendance::LogReader>> readers_;
  std::vector<std::vector<std::string>> held_notices_;  // per stream, while read apart
  std::mutex held_lock_;  // held_notices_ while streams are read again
  // What reading a stream apart handed over, so that reading it again hands
  // over the same: the log only grows, so its first `events` selected
  // records are those, the last at `last_offset`.  Part k of them starts
  // with the (k * kPartEvents)th, at part_starts[k].
  static constexpr uint64_t kPartEvents = 4096;
  struct FirstRead {
    std::string file;  // the log's own name, as stored
    uint64_t events = 0;
    uint64_t last_offset = 0;
    std::vector<uint64_t> part_starts;
    std::vector<std::bitset<256>> part_staff;  // the staff numbers in each part
    bool told = false;  // that it cannot be read the same again (under held_lock_)
  };
  std::vector<FirstRead> first_reads_;
  std::vector<attendance::Record> heads_;  // each stream's record at the heap
  std::vector<Head> heap_;
  int64_t taken_ = -1;  // the stream whose record was handed over last
  bool started_ = false;
  bool stream_order_ = false;  // one log after another, no merge
  uint32_t current_ = 0;       // the log being read, in stream order
  // Written by every thread reading streams apart, read for the progress.
  std::atomic<bool> incomplete_{false};
  std::atomic<bool> failed_{false};  // a log could not be read
  std::atomic<uint64_t> files_done_{0}, bytes_of_closed_{0};
  uint64_t bytes_total_ = 0;
  bool apart_ = false;  // streams read apart: readers are not looked at for the progress
  bool read_apart_ = false;  // by read_stream(), not for the merge
};

}  // namespace report

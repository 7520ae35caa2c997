// The events of one station directory: its logs, each a stream read apart
// a batch at a time (a log's read buffer held only while a batch is read),
// and read again in parts for the HTML events page.
#pragma once

#include <atomic>
#include <bitset>
#include <functional>
#include <memory>
#include <mutex>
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

  const Stream& stream(uint32_t id) const override { return streams_[id]; }
  uint32_t stream_count() const override { return static_cast<uint32_t>(streams_.size()); }
  std::string origin() const override { return "station directory " + dir_; }
  bool incomplete() const override { return incomplete_; }
  bool failed() const override { return failed_; }
  Progress progress() const override;

  bool streams_apart() const override { return true; }
  void read_batch(uint32_t id, Batch* batch, std::size_t room) override;
  std::vector<std::bitset<256>> parts_to_read_again(uint32_t id) const override { return first_reads_[id].part_staff; }
  void read_again(uint32_t id, uint32_t part, Batch* batch) override;
  void say(const std::string& notice) override { notice_(notice); }

 private:
  bool selected(const attendance::Record& r) const {
    const int date = r.when.date_key();
    return (selection_.from == 0 || date >= selection_.from) && (selection_.to == 0 || date <= selection_.to) &&
           selection_.wants_staff(r.staff);
  }
  // Reads the stream's next selected record into `*head`; false at its end.
  // Messages go to `notices`.
  bool advance(uint32_t stream, attendance::Record* head, std::vector<std::string>* notices);

  Selection selection_;
  std::function<void(const std::string&)> notice_;
  std::string dir_;
  int dir_fd_ = -1;
  std::vector<Stream> streams_;
  std::vector<std::unique_ptr<attendance::LogReader>> readers_;  // each closed at its log's end
  // What read_batch() handed over of each stream, so that reading it again
  // hands over the same: the log only grows, so its first `events` selected
  // records are those, the last at `last_offset`.  Part k of them starts
  // with the (k * kPartEvents)th, at part_starts[k].
  struct FirstRead {
    std::string file;  // the log's own name, as stored
    uint64_t events = 0;
    uint64_t last_offset = 0;
    std::vector<uint64_t> part_starts;
    std::vector<std::bitset<256>> part_staff;  // the staff numbers in each part
    bool told = false;  // that it cannot be read the same again (under told_lock_)
  };
  std::vector<FirstRead> first_reads_;
  std::mutex told_lock_;
  // Written by every thread reading streams, read for the progress.
  std::atomic<bool> incomplete_{false};
  std::atomic<bool> failed_{false};  // a log could not be read
  std::atomic<uint64_t> files_done_{0}, bytes_of_closed_{0};
  uint64_t bytes_total_ = 0;
};

}  // namespace report

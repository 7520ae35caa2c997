// The events of one station directory: its logs read side by side and
// merged by time stamp, one chunk of each log in memory at a time.
#pragma once

#include <functional>
#include <memory>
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

  // Opens the directory and every log in it.  False and `*error` when the
  // directory cannot be read; a log that cannot be opened is a notice.
  bool open(const std::string& dir, std::string* error);

  bool next(Event* event) override;
  void allow_stream_order() override { stream_order_ = true; }
  const Stream& stream(uint32_t id) const override { return streams_[id]; }
  uint32_t stream_count() const override { return static_cast<uint32_t>(streams_.size()); }
  std::string origin() const override { return "station directory " + dir_; }
  bool incomplete() const override { return incomplete_; }
  Progress progress() const override;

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
  bool advance(uint32_t stream);  // reads the stream's next selected record; false at its end
  void sift_down(std::size_t i);
  void sift_up(std::size_t i);
  static bool before(const Head& a, const Head& b) { return a.key < b.key; }

  Selection selection_;
  std::function<void(const std::string&)> notice_;
  std::string dir_;
  int dir_fd_ = -1;
  std::vector<Stream> streams_;
  std::vector<std::unique_ptr<attendance::LogReader>> readers_;
  std::vector<attendance::Record> heads_;  // each stream's record at the heap
  std::vector<Head> heap_;
  int64_t taken_ = -1;  // the stream whose record was handed over last
  bool started_ = false;
  bool stream_order_ = false;  // one log after another, no merge
  uint32_t current_ = 0;       // the log being read, in stream order
  bool incomplete_ = false;
  uint64_t files_done_ = 0, bytes_total_ = 0, bytes_of_closed_ = 0;
};

}  // namespace report

// Where a report goes: standard output, or a file replaced in one step (a
// temporary file beside it, renamed over it once the report is whole).
#pragma once

#include <string>
#include <string_view>

namespace report {

// Buffered writing to a descriptor; the first failure is kept.
class Sink {
 public:
  explicit Sink(int fd) : fd_(fd) { buf_.reserve(kFlushAt + 4096); }
  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) flush();
  }
  void put(char c) {
    buf_.push_back(c);
    if (buf_.size() >= kFlushAt) flush();
  }
  std::string& buffer() { return buf_; }  // for formatting in place; call maybe_flush() after
  void maybe_flush() {
    if (buf_.size() >= kFlushAt) flush();
  }
  bool flush();
  // What is buffered, then `piece` straight from where it lies.
  void write_through(std::string_view piece);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool write_all(std::string_view bytes);
  static constexpr std::size_t kFlushAt = 1 << 20;
  int fd_;
  std::string buf_;
  std::string error_;
};

class OutputFile {
 public:
  ~OutputFile();  // removes the temporary file unless committed
  // Creates the temporary file for `path`.  Refused when `path` lies in the
  // directory `station_dir`, since every plain file there is a log.
  bool open(const std::string& path, const std::string& station_dir, std::string* error);
  int fd() const { return fd_; }
  // fsync, close and rename over `path`.
  bool commit(std::string* error);

 private:
  std::string path_, temp_;
  int fd_ = -1;
};

}  // namespace report

// Where a report goes: standard output, or --output FILE.  A regular FILE
// (or a missing one) is replaced in one step: a temporary file beside it,
// renamed over it once the report is whole, and removed on every failure
// and on SIGINT, SIGTERM and SIGHUP; the directory is synced after the
// rename, so that the new file outlives a power loss.  A FIFO, a character
// device or a socket is written into, never replaced; a symbolic link, a
// directory or a block device is refused.
#pragma once

#include <string>
#include <string_view>

#include "files/files.h"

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

// From here on an allocation that fails ends the report: a message on
// standard error, the temporary file removed, status 2.
void end_on_allocation_failure(const std::string& output);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // removes the temporary file unless committed
  // Opens `path` by the rules above.  A file to be replaced is refused when
  // it lies in the directory `station_dir`, since every plain file there is
  // a log.
  bool open(const std::string& path, const std::string& station_dir, std::string* error);
  int fd() const { return fd_; }
  // True when FILE is replaced at commit(), so that a report that fails
  // leaves it as it was; false when it is written into.
  bool replaces() const { return !direct_; }
  // The temporary file: synced, closed, renamed over `path` and the
  // directory synced; a file written into: closed.
  bool commit(std::string* error);

 private:
  void drop_temp();
  std::string path_, temp_;
  files::Dir dir_;  // FILE's directory, held from open to the rename
  int fd_ = -1;
  bool direct_ = false;  // written into, not replaced
};

}  // namespace report

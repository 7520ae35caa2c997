// Reads one attendance log from start (or from a given offset) to its
// current end, record by record, in chunks: memory stays the same whatever
// the log's size.
//
// Bytes that are not records are handed over as one Unreadable stretch and
// reading goes on with the next record found after them.  A last record
// still being written (its bytes so far are the start of a record) is left
// out: `resume_offset()` then says where it begins, so that a later read can
// start there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "attendance/record.h"

namespace attendance {

// A stretch of a log that holds no record.
struct Unreadable {
  uint64_t offset = 0;
  uint64_t length = 0;
};

enum class Step { record, unreadable, end, error };

class LogReader {
 public:
  // Reads the already open file `fd` (taken over, closed by the reader) as
  // the log named `name`, starting at byte `start_offset`.
  LogReader(int fd, std::string name, uint64_t start_offset = 0);
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Opens the log `name` of the station directory open as `dir_fd`: a
  // regular file only, never through a symbolic link.  nullptr and `*error`
  // when it cannot be opened.
  static std::unique_ptr<LogReader> open(int dir_fd, const std::string& name, uint64_t start_offset,
                                         std::string* error);

  // The next record or unreadable stretch.  Step::end once the log is read
  // to its end; Step::error (with `*error`) when reading failed, after which
  // only Step::end follows.
  Step next(Record* record, Unreadable* bad, std::string* error);

  const std::string& name() const { return name_; }
  // Bytes consumed so far, from the start offset on.
  uint64_t bytes_read() const { return consumed_ - start_; }
  // After Step::end: the offset just past the last whole record or
  // unreadable stretch, where a record still being written begins.
  uint64_t resume_offset() const { return consumed_; }

 private:
  bool fill(std::string* error);  // reads more bytes; false at end of file or on error

  int fd_;
  std::string name_;
  uint64_t start_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;  // unread bytes are buf_[pos_, len_)
  uint64_t consumed_;              // file offset of buf_[pos_]
  bool eof_ = false, failed_ = false;
};

}  // namespace attendance

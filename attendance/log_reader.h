// Reads one attendance log from start (or from a given offset) to its
// current end, record by record, in chunks: memory stays the same whatever
// the log's size.
//
// Bytes that are not records are handed over as one Unreadable stretch and
// reading goes on with the next record found after them.  A last record
// still being written (its bytes so far are the start of a record) is left
// out: `resume_offset()` then says where it begins, so that a later read can
// start there.
//
// After a power loss a log may end in part of a record, and the station
// appends its next record right after it.  Where the bytes can be read two
// ways, the reading as a record of the log's own staff number wins: a
// record whose last field runs into a record of that number (and is
// followed by bytes that are not records) is the part left by the power
// loss, and a record whose staff number holds that number after a stray
// digit is that number's record.  The own number is the register's when
// given, else that of the log's record before.
#pragma once

#include <sys/types.h>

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

  // The log `name` of the station directory open as `dir_fd` (which must
  // stay open), read from `start_offset`: a regular file only, never
  // through a symbolic link.  It is opened only while a chunk is read, so
  // that any number of readers need no more than one descriptor each while
  // reading, and none between chunks; a file that is no longer the one
  // first opened is a read error.  nullptr and `*error` when it cannot be
  // opened now.
  static std::unique_ptr<LogReader> open(int dir_fd, const std::string& name, uint64_t start_offset,
                                         std::string* error);

  // The log's own staff number, from the register (0..255).
  void set_own_staff(int staff) { own_staff_ = staff; }

  // The next record or unreadable stretch.  Step::end once the log is read
  // to its end; Step::error (with `*error`) when reading failed, after which
  // only Step::end follows.
  Step next(Record* record, Unreadable* bad, std::string* error);

  // Frees the read buffer; the bytes read past the last record handed
  // over are read again by the next call.  Many readers that take turns
  // then hold memory only while they read.
  void release_buffer();

  const std::string& name() const { return name_; }
  // Bytes consumed so far, from the start offset on.
  uint64_t bytes_read() const { return consumed_ - start_; }
  // After Step::end: the offset just past the last whole record or
  // unreadable stretch, where a record still being written begins.
  uint64_t resume_offset() const { return consumed_; }

 private:
  LogReader(int dir_fd, std::string name, uint64_t start_offset, dev_t dev, ino_t ino);
  bool fill(std::string* error);  // reads more bytes; false at end of file or on error
  int own_staff() const { return own_staff_ >= 0 ? own_staff_ : previous_staff_; }
  // The staff number of a record ending exactly at `offset`, or -1.
  int staff_of_record_ending_at(uint64_t offset);
  // What the record `r` at the front of the unread bytes is to be read as.
  enum class Reading { as_is, damaged_before, need_more };
  Reading check_reading(const Record& r, std::size_t* skip);

  int fd_ = -1;      // the open file, when given one
  int dir_fd_ = -1;  // else the directory the log is opened from for each chunk
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string name_;
  uint64_t start_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;  // unread bytes are buf_[pos_, len_)
  uint64_t consumed_;              // file offset of buf_[pos_]
  bool eof_ = false, failed_ = false;
  int own_staff_ = -1;       // from the register; -1 unknown
  int previous_staff_ = -1;  // of the record before, read as a whole
};

}  // namespace attendance

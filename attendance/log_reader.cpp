#include "attendance/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/files.h"

namespace attendance {

namespace {

constexpr std::size_t kChunk = 64 * 1024;  // one per reader, so a merge of hundreds stays small

// A buffer a reader released, taken by the next reader to read on this
// thread: readers taking turns neither fault in nor clear fresh memory.
thread_local std::vector<char> t_released;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

LogReader::LogReader(int fd, std::string name, uint64_t start_offset)
    : fd_(fd), name_(std::move(name)), start_(start_offset), consumed_(start_offset) {}

LogReader::LogReader(int dir_fd, std::string name, uint64_t start_offset, dev_t dev, ino_t ino)
    : dir_fd_(dir_fd), dev_(dev), ino_(ino), name_(std::move(name)), start_(start_offset), consumed_(start_offset) {}

LogReader::~LogReader() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The file layer's descriptor for a log: a regular file, never a link.
int open_log(int dir_fd, const std::string& name) {
  std::string unused;
  return files::open_regular_fd(files::Dir::borrow(dir_fd), name.c_str(), &unused);
}

bool refused_as_not_regular(int err) { return err == EISDIR || err == EINVAL; }

}  // namespace

std::unique_ptr<LogReader> LogReader::open(int dir_fd, const std::string& name, uint64_t start_offset,
                                           std::string* error) {
  const int fd = open_log(dir_fd, name);
  if (fd < 0) {
    *error = errno == ELOOP                   ? "is a symbolic link, not read"
             : refused_as_not_regular(errno) ? "is not a regular file, not read"
                                              : std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  const int err = errno;
  ::close(fd);
  if (!known) {
    *error = std::strerror(err);
    return nullptr;
  }
  return std::unique_ptr<LogReader>(new LogReader(dir_fd, name, start_offset, st.st_dev, st.st_ino));
}

int LogReader::staff_of_record_ending_at(uint64_t offset) {
  // The longest record: a three-digit staff number, bay and status, the
  // name, and "23:59:59|31/12/9999 ".
  const std::size_t longest = name_.size() + 4 + 4 + 4 + 9 + 11;
  const std::size_t span = static_cast<std::size_t>(std::min<uint64_t>(offset, longest));
  std::string before(span, '\0');
  const int fd = fd_;
  if (::pread(fd, before.data(), span, static_cast<off_t>(offset - span)) != static_cast<ssize_t>(span)) return -1;
  Record r;
  for (std::size_t i = 0; i < span; ++i)
    if (parse_record(std::string_view(before).substr(i), name_, &r) == Parse::record && i + r.length == span)
      return r.staff;
  return -1;
}

bool LogReader::fill(std::string* error) {
  if (eof_ || failed_) return false;
  if (buf_.empty()) {  // only once reading starts: many readers may wait
    buf_.swap(t_released);
    if (buf_.size() < kChunk) buf_.resize(kChunk);
  }
  if (pos_ > 0) {  // keep the unread tail at the front
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);  // cannot happen for records; kept safe
  const bool opened_here = fd_ < 0;
  if (opened_here) {
    fd_ = open_log(dir_fd_, name_);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // A directory or FIFO in its place is another file too.
      *error = fd_ < 0 && !refused_as_not_regular(errno) ? std::strerror(errno)
                                                         : "it was replaced by another file meanwhile";
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      failed_ = true;
      return false;
    }
  }
  // Read from the middle of a log, the record before tells its own number.
  if (consumed_ == start_ && len_ == 0 && start_ > 0 && own_staff() < 0)
    previous_staff_ = staff_of_record_ending_at(start_);
  bool got = false;
  for (;;) {
    const uint64_t at = consumed_ + len_;  // pos_ is 0 here
    const ssize_t n = ::pread(fd_, buf_.data() + len_, buf_.size() - len_, static_cast<off_t>(at));
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      got = true;
      if (len_ == buf_.size()) break;
      continue;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    if (errno == EINTR) continue;
    failed_ = true;
    *error = std::strerror(errno);
    break;
  }
  if (opened_here) {
    ::close(fd_);
    fd_ = -1;
  }
  return got && !failed_;
}

void LogReader::release_buffer() {
  // buf_[pos_] lies at consumed_: reading goes on from there.
  pos_ = len_ = 0;
  eof_ = false;
  if (t_released.empty()) buf_.swap(t_released);
  std::vector<char>().swap(buf_);
}

LogReader::Reading LogReader::check_reading(const Record& r, std::size_t* skip) {
  const std::string_view rest(buf_.data() + pos_, len_ - pos_);
  const int own = own_staff();
  Record other;
  // "117 CLERK ..." where the log's number is 17: a stray digit before its
  // record.  (The other reading ends where this one does.)
  if (own >= 0 && r.staff != own) {
    for (std::size_t k = 1; k < 3 && is_digit(rest[k]); ++k)
      if (parse_record(rest.substr(k), name_, &other) == Parse::record && other.staff == own) {
        *skip = k;
        return Reading::damaged_before;
      }
  }
  // "...|3/3/2017 CLERK ..." where the log's number is 17: a record cut
  // short at "|3/3/20", then the number's next record.
  const int owner = own >= 0 ? own : r.staff;
  char digits[3];
  std::size_t d = 0;
  if (owner >= 100) digits[d++] = static_cast<char>('0' + owner / 100);
  if (owner >= 10) digits[d++] = static_cast<char>('0' + owner / 10 % 10);
  digits[d++] = static_cast<char>('0' + owner % 10);
  const std::string_view raw = r.raw;
  if (raw.size() < d + 2 || !is_digit(raw[raw.size() - 2 - d])) return Reading::as_is;
  for (std::size_t k = 0; k < d; ++k)  // a loop: a call to compare costs more than these few bytes, on every record
    if (raw[raw.size() - 1 - d + k] != digits[k]) return Reading::as_is;
  const Parse after = parse_record(rest.substr(r.length), name_, &other);
  if (after == Parse::record) return Reading::as_is;
  if (after == Parse::incomplete) return eof_ ? Reading::as_is : Reading::need_more;
  const std::size_t at = r.length - 1 - d;
  const Parse inner = parse_record(rest.substr(at), name_, &other);
  if (inner == Parse::incomplete) return Reading::need_more;  // the next record is still being written
  if (inner == Parse::record && other.staff == owner) {
    *skip = at;
    return Reading::damaged_before;
  }
  return Reading::as_is;
}

Step LogReader::next(Record* record, Unreadable* bad, std::string* error) {
  if (failed_) return Step::end;
  uint64_t bad_start = 0, bad_length = 0;  // an unreadable stretch being gathered
  auto skip = [&](std::size_t n) {
    if (bad_length == 0) bad_start = consumed_;
    bad_length += n;
    pos_ += n;
    consumed_ += n;
  };
  for (;;) {
    if (pos_ == len_ && !fill(error)) {
      if (failed_) return Step::error;
      break;
    }
    const std::string_view rest(buf_.data() + pos_, len_ - pos_);
    const Parse p = parse_record(rest, name_, record);
    if (p == Parse::record) {
      std::size_t damaged = 0;
      const Reading reading = check_reading(*record, &damaged);
      if (reading == Reading::need_more) {
        if (fill(error)) continue;
        if (failed_) return Step::error;
        break;  // at the end of the file: decided once the next record is whole
      }
      if (reading == Reading::damaged_before) {
        skip(damaged);
        continue;
      }
      if (bad_length > 0) {  // hand over the stretch first; the record is found again next time
        *bad = {bad_start, bad_length};
        return Step::unreadable;
      }
      previous_staff_ = record->staff;
      record->log = name_;
      record->offset = consumed_;
      pos_ += record->length;
      consumed_ += record->length;
      return Step::record;
    }
    if (p == Parse::incomplete) {
      if (fill(error)) continue;
      if (failed_) return Step::error;
      break;  // at the end of the file: a record still being written
    }
    skip(1);
  }
  if (bad_length > 0) {
    *bad = {bad_start, bad_length};
    return Step::unreadable;
  }
  return Step::end;
}

}  // namespace attendance

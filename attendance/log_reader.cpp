#include "attendance/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace attendance {

namespace {
constexpr std::size_t kChunk = 64 * 1024;  // one per open log, so a merge of hundreds stays small
}

LogReader::LogReader(int fd, std::string name, uint64_t start_offset)
    : fd_(fd), name_(std::move(name)), start_(start_offset), consumed_(start_offset) {
  if (start_offset > 0 && ::lseek(fd_, static_cast<off_t>(start_offset), SEEK_SET) < 0) failed_ = true;
}

LogReader::~LogReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LogReader> LogReader::open(int dir_fd, const std::string& name, uint64_t start_offset,
                                           std::string* error) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno == ELOOP ? "is a symbolic link, not read" : std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "is not a regular file, not read";
    ::close(fd);
    return nullptr;
  }
  auto reader = std::make_unique<LogReader>(fd, name, start_offset);
  if (reader->failed_) {
    *error = "cannot seek to offset " + std::to_string(start_offset);
    return nullptr;
  }
  return reader;
}

bool LogReader::fill(std::string* error) {
  if (eof_ || failed_) return false;
  if (buf_.empty()) buf_.resize(kChunk);  // only once reading starts: many readers may wait open
  if (pos_ > 0) {  // keep the unread tail at the front
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);  // cannot happen for records; kept safe
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
    if (n > 0) {
      len_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    failed_ = true;
    *error = std::strerror(errno);
    return false;
  }
}

Step LogReader::next(Record* record, Unreadable* bad, std::string* error) {
  if (failed_) return Step::end;
  uint64_t bad_start = 0, bad_length = 0;  // an unreadable stretch being gathered
  for (;;) {
    if (pos_ == len_ && !fill(error)) {
      if (failed_) return Step::error;
      break;
    }
    const std::string_view rest(buf_.data() + pos_, len_ - pos_);
    const Parse p = parse_record(rest, name_, record);
    if (p == Parse::record) {
      if (bad_length > 0) {  // hand over the stretch first; the record is found again next time
        *bad = {bad_start, bad_length};
        return Step::unreadable;
      }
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
    if (bad_length == 0) bad_start = consumed_;
    ++bad_length;
    ++pos_;
    ++consumed_;
  }
  if (bad_length > 0) {
    *bad = {bad_start, bad_length};
    return Step::unreadable;
  }
  return Step::end;
}

}  // namespace attendance

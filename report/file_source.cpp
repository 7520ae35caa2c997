#include "report/file_source.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attendance/cp437.h"
#include "attendance/log_listing.h"

namespace report {

namespace {

// Every log stays open while the merge runs: allow as many descriptors as
// the system lets this process have.
void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

FileSource::FileSource(Selection selection, std::function<void(const std::string&)> notice)
    : selection_(std::move(selection)), notice_(std::move(notice)) {}

FileSource::~FileSource() {
  readers_.clear();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool FileSource::open(const std::string& dir, std::string* error) {
  char* full = ::realpath(dir.c_str(), nullptr);
  dir_ = full ? full : dir;
  std::free(full);
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    *error = "cannot read station directory '" + dir + "': " + std::strerror(errno);
    return false;
  }
  attendance::LogListing listing;
  std::string why;
  if (!attendance::list_logs(dir_fd_, &listing, &why)) {
    *error = "cannot read station directory '" + dir + "': " + why;
    return false;
  }
  for (const auto& skipped : listing.skipped) notice_("'" + attendance::to_utf8(skipped) + "' skipped");
  raise_open_file_limit();
  if (listing.logs.size() > kStreamMask) {
    *error = "station directory '" + dir + "' holds more than " + std::to_string(kStreamMask) + " logs";
    return false;
  }
  for (const auto& log : listing.logs) {
    auto reader = attendance::LogReader::open(dir_fd_, log.name, 0, &why);
    if (!reader) {
      notice_("log '" + attendance::to_utf8(log.name) + "' " + why);
      incomplete_ = true;
      continue;
    }
    bytes_total_ += log.size;
    const std::string utf8 = attendance::to_utf8(log.name);
    streams_.push_back({"", utf8, utf8});
    readers_.push_back(std::move(reader));
  }
  heads_.resize(readers_.size());
  return true;
}

bool FileSource::advance(uint32_t s) {
  auto& reader = readers_[s];
  attendance::Record& r = heads_[s];
  attendance::Unreadable bad;
  std::string why;
  for (;;) {
    switch (reader->next(&r, &bad, &why)) {
      case attendance::Step::record: {
        const int date = r.when.date_key();
        if ((selection_.from != 0 && date < selection_.from) || (selection_.to != 0 && date > selection_.to) ||
            !selection_.wants_staff(r.staff))
          continue;
        return true;
      }
      case attendance::Step::unreadable:
        notice_("log '" + streams_[s].log + "': bytes " + std::to_string(bad.offset) + " to " +
                std::to_string(bad.offset + bad.length - 1) + " are not attendance records; skipped");
        incomplete_ = true;
        continue;
      case attendance::Step::error:
        notice_("log '" + streams_[s].log + "': read failed at byte " + std::to_string(reader->resume_offset()) +
                ": " + why);
        incomplete_ = true;
        continue;  // the reader ends after an error
      case attendance::Step::end:
        ++files_done_;
        bytes_of_closed_ += reader->bytes_read();
        reader.reset();  // its descriptor and buffer are not needed any more
        return false;
    }
  }
}

void FileSource::sift_down(std::size_t i) {
  const std::size_t n = heap_.size();
  const Head h = heap_[i];
  for (;;) {
    std::size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && before(heap_[c + 1], heap_[c])) ++c;
    if (!before(heap_[c], h)) break;
    heap_[i] = heap_[c];
    i = c;
  }
  heap_[i] = h;
}

void FileSource::sift_up(std::size_t i) {
  const Head h = heap_[i];
  while (i > 0) {
    const std::size_t p = (i - 1) / 2;
    if (!before(h, heap_[p])) break;
    heap_[i] = heap_[p];
    i = p;
  }
  heap_[i] = h;
}

bool FileSource::next(Event* e) {
  if (!started_) {
    started_ = true;
    if (!stream_order_) {
      heap_.reserve(readers_.size());
      for (uint32_t s = 0; s < readers_.size(); ++s) {
        if (advance(s)) {
          heap_.push_back({key_of(heads_[s].when, s)});
          sift_up(heap_.size() - 1);
        }
      }
    }
  }
  if (stream_order_) {
    for (; current_ < readers_.size(); ++current_) {
      if (!advance(current_)) continue;
      const attendance::Record& r = heads_[current_];
      *e = {current_, r.staff, r.bay, r.status, r.when, r.offset};
      return true;
    }
    return false;
  }
  if (taken_ >= 0) {  // the record handed over last is done with: move its stream on
    const uint32_t s = static_cast<uint32_t>(taken_);
    taken_ = -1;
    if (advance(s)) {
      heap_[0].key = key_of(heads_[s].when, s);
    } else {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) sift_down(0);
  }
  if (heap_.empty()) return false;
  const uint32_t s = heap_[0].stream();
  const attendance::Record& r = heads_[s];
  e->stream = s;
  e->staff = r.staff;
  e->bay = r.bay;
  e->status = r.status;
  e->when = r.when;
  e->offset = r.offset;
  taken_ = s;
  return true;
}

EventSource::Progress FileSource::progress() const {
  Progress p;
  p.files_total = streams_.size();
  p.files_done = files_done_;
  p.bytes_total = bytes_total_;
  p.bytes_done = bytes_of_closed_;
  for (const auto& r : readers_)
    if (r) p.bytes_done += r->bytes_read();
  return p;
}

}  // namespace report

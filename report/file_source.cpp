#include "report/file_source.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "attendance/cp437.h"
#include "attendance/log_listing.h"
#include "report/cores.h"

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
  {
    std::lock_guard<std::mutex> hold(ahead_lock_);
    stopping_ = true;
  }
  wanted_.notify_all();
  for (auto& t : ahead_) t.join();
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
  held_notices_.resize(readers_.size());
  first_reads_.resize(readers_.size());
  return true;
}

bool FileSource::advance(uint32_t s, attendance::Record* head, std::vector<std::string>* notices) {
  auto& reader = readers_[s];
  attendance::Record& r = *head;
  attendance::Unreadable bad;
  std::string why;
  auto notice = [&](const std::string& line) {
    if (notices) {
      notices->push_back(line);
    } else {
      notice_(line);
    }
  };
  for (;;) {
    switch (reader->next(&r, &bad, &why)) {
      case attendance::Step::record:
        if (!selected(r)) continue;
        return true;
      case attendance::Step::unreadable:
        notice("log '" + streams_[s].log + "': bytes " + std::to_string(bad.offset) + " to " +
                std::to_string(bad.offset + bad.length - 1) + " are not attendance records; skipped");
        incomplete_ = true;
        continue;
      case attendance::Step::error:
        notice("log '" + streams_[s].log + "': read failed at byte " + std::to_string(reader->resume_offset()) +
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

Event FileSource::unpack(const Packed& p, uint32_t stream) {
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

void FileSource::fill(uint32_t s, Batch* batch) {
  batch->events.clear();
  batch->notices.clear();
  attendance::Record r;
  std::vector<std::string> notices;
  while (batch->events.size() < batch_events_) {
    const bool more = advance(s, &r, &notices);
    for (auto& line : notices) batch->notices.emplace_back(batch->events.size(), std::move(line));
    notices.clear();
    if (!more) {
      batch->last = true;
      return;
    }
    batch->events.push_back(pack(r));
  }
}

void FileSource::fill_ahead() {
  Batch batch;
  std::unique_lock<std::mutex> hold(ahead_lock_);
  for (;;) {
    wanted_.wait(hold, [&] { return stopping_ || !to_fill_.empty(); });
    if (stopping_) return;
    const uint32_t s = to_fill_.front();
    to_fill_.pop_front();
    hold.unlock();
    fill(s, &batch);
    hold.lock();
    std::swap(lanes_[s].ready, batch);
    lanes_[s].has_ready = true;
    filled_.notify_all();
  }
}

void FileSource::start_reading_ahead(unsigned threads) {
  apart_ = true;  // readers now close on other threads
  // Some 32 MB of batches in all (the logs' read buffers come on top), 64 to 4096 events each.
  batch_events_ = std::clamp<std::size_t>((std::size_t{32} << 20) / (2 * sizeof(Packed) * readers_.size()), 64, 4096);
  lanes_.resize(readers_.size());
  for (uint32_t s = 0; s < readers_.size(); ++s) to_fill_.push_back(s);
  try {
    for (unsigned i = 0; i < threads; ++i) ahead_.emplace_back([this] { fill_ahead(); });
  } catch (const std::system_error&) {
    // No more threads to be had: those started do the reading; with none,
    // the merge reads for itself.
  }
}

bool FileSource::pull(uint32_t s) {
  if (ahead_.empty()) {
    if (!advance(s)) return false;
    const attendance::Record& r = heads_[s];
    merge_heads_[s] = {s, r.staff, r.bay, r.status, r.when, r.offset};
    return true;
  }
  Lane& lane = lanes_[s];
  for (;;) {
    Batch& b = lane.taking;
    // Messages in the order reading one log after another gives them.
    for (; lane.next_notice < b.notices.size() && b.notices[lane.next_notice].first == lane.next; ++lane.next_notice)
      notice_(b.notices[lane.next_notice].second);
    if (lane.next < b.events.size()) {
      merge_heads_[s] = unpack(b.events[lane.next++], s);
      return true;
    }
    if (b.last) {
      b = {};
      return false;
    }
    std::unique_lock<std::mutex> hold(ahead_lock_);
    filled_.wait(hold, [&] { return lane.has_ready; });
    std::swap(lane.taking, lane.ready);
    lane.has_ready = false;
    lane.next = 0;
    lane.next_notice = 0;
    if (!lane.taking.last) {
      to_fill_.push_back(s);
      wanted_.notify_one();
    }
  }
}

bool FileSource::next(Event* e) {
  if (!started_) {
    started_ = true;
    if (!stream_order_) {
      const unsigned cores = usable_cores();
      if (cores > 1 && readers_.size() > 1) start_reading_ahead(std::min<std::size_t>(cores - 1, readers_.size()));
      merge_heads_.resize(readers_.size());
      heap_.reserve(readers_.size());
      for (uint32_t s = 0; s < readers_.size(); ++s) {
        if (pull(s)) {
          heap_.push_back({key_of(merge_heads_[s].when, s)});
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
    if (pull(s)) {
      heap_[0].key = key_of(merge_heads_[s].when, s);
    } else {
      heap_[0] = heap_.back();
      heap_.pop_back();
    }
    if (!heap_.empty()) sift_down(0);
  }
  if (heap_.empty()) return false;
  const uint32_t s = heap_[0].stream();
  *e = merge_heads_[s];
  taken_ = s;
  return true;
}

void FileSource::read_stream(uint32_t id, const std::function<void(const Event&)>& each) {
  apart_ = true;
  FirstRead& first = first_reads_[id];
  first.file = readers_[id]->name();
  attendance::Record r;
  Event e;
  while (advance(id, &r, &held_notices_[id])) {
    if (first.events % kPartEvents == 0) first.part_starts.push_back(r.offset);
    ++first.events;
    first.last_offset = r.offset;
    e = {id, r.staff, r.bay, r.status, r.when, r.offset};
    each(e);
  }
}

void FileSource::read_stream_again(uint32_t id, uint32_t part, const std::function<void(const Event&)>& each) {
  const FirstRead& first = first_reads_[id];
  const uint64_t start = first.part_starts[part];
  const uint64_t events = std::min(kPartEvents, first.events - part * kPartEvents);
  const bool last_part = part + 1 == first.part_starts.size();
  std::string why;
  auto reader = attendance::LogReader::open(dir_fd_, first.file, start, &why);
  uint64_t handed = 0;
  bool same = reader != nullptr;
  if (reader) {
    attendance::Record r;
    attendance::Unreadable bad;
    Event e;
    // Bytes that are not records were named by the first read; a record
    // being written then lies past the part's last and is not reached.
    for (attendance::Step step; handed < events && (step = reader->next(&r, &bad, &why)) != attendance::Step::end;) {
      if (step != attendance::Step::record || !selected(r)) continue;
      if (handed == 0 && r.offset != start) same = false;
      ++handed;
      if (handed == events && last_part && r.offset != first.last_offset) same = false;
      e = {id, r.staff, r.bay, r.status, r.when, r.offset};
      each(e);
    }
    same = same && handed == events;
  }
  if (same) return;
  incomplete_ = true;
  const std::string line =
      "log '" + streams_[id].log + "' " +
      (reader && why.empty() ? std::string("changed while the report was made") : "cannot be read again: " + why) +
      "; its events may not match its days";
  std::lock_guard<std::mutex> hold(held_lock_);
  if (!first_reads_[id].told) held_notices_[id].push_back(line);
  first_reads_[id].told = true;
}

void FileSource::pass_notices(uint32_t id) {
  std::lock_guard<std::mutex> hold(held_lock_);
  for (const auto& line : held_notices_[id]) notice_(line);
  held_notices_[id].clear();
  held_notices_[id].shrink_to_fit();
}

EventSource::Progress FileSource::progress() const {
  Progress p;
  p.files_total = streams_.size();
  p.files_done = files_done_;
  p.bytes_total = bytes_total_;
  p.bytes_done = bytes_of_closed_;
  if (!apart_)  // other threads may be closing readers: whole logs only
    for (const auto& r : readers_)
      if (r) p.bytes_done += r->bytes_read();
  return p;
}

}  // namespace report

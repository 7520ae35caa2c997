#include "report/file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "attendance/cp437.h"
#include "attendance/log_listing.h"
#include "attendance/register_names.h"
#include "messages/shown_value.h"
#include "report/cores.h"

namespace report {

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
  const std::string shown_dir = "'" + messages::shown(dir) + "'";
  dir_fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    *error = "cannot read station directory " + shown_dir + ": " + std::strerror(errno);
    return false;
  }
  attendance::LogListing listing;
  std::string why;
  if (!attendance::list_logs(dir_fd_, &listing, &why)) {
    *error = "cannot read station directory " + shown_dir + ": " + why;
    return false;
  }
  for (const auto& [name, reason] : listing.skipped)
    notice_("'" + attendance::to_utf8(name) + "' skipped: " + reason);
  if (listing.logs.size() > PackedEvent::kStreamMask) {
    *error = "station directory " + shown_dir + " holds more than " + std::to_string(PackedEvent::kStreamMask) + " logs";
    return false;
  }
  attendance::RegisteredNames registered;
  if (!attendance::read_registered_names(dir_fd_, &registered, &why)) {
    notice_("cannot read the register (" + why + "): files are taken as logs by the records they hold");
    incomplete_ = true;
  }
  // Readers open their log only while they read a chunk of it: the
  // descriptors in use stay few whatever the number of logs.
  std::string unreadable;
  for (const auto& log : listing.logs) {
    const std::string utf8 = attendance::to_utf8(log.name);
    auto reader = attendance::LogReader::open(dir_fd_, log.name, 0, &why);
    const auto entry = registered.find(log.name);
    if (reader && entry == registered.end()) {
      // No employee of that name: a log only when it holds a record for
      // its own name (an employee deleted since); else a stray file, such
      // as an editor's backup.
      auto probe = attendance::LogReader::open(dir_fd_, log.name, 0, &why);
      attendance::Record r;
      attendance::Unreadable bad;
      attendance::Step step = attendance::Step::end;
      while (probe && (step = probe->next(&r, &bad, &why)) == attendance::Step::unreadable) {
      }
      if (!probe || step == attendance::Step::error) {
        reader.reset();
      } else if (step != attendance::Step::record) {
        notice_("'" + utf8 + "' is not an attendance log (no employee of that name, no record for it); left out");
        continue;
      }
    }
    if (!reader) {
      const std::string line = "log '" + utf8 + "' cannot be read: " + why;
      if (unreadable.empty()) {
        unreadable = line;
      } else {
        notice_(line);
      }
      continue;
    }
    if (entry != registered.end() && entry->second >= 0) reader->set_own_staff(entry->second);
    bytes_total_ += log.size;
    streams_.push_back({"", utf8, utf8});
    first_reads_.emplace_back().file = reader->name();
    readers_.push_back(std::move(reader));
  }
  if (!unreadable.empty()) {
    *error = unreadable + "; the report needs every log";
    return false;
  }
  return true;
}

bool FileSource::advance(uint32_t s, attendance::Record* head, std::vector<std::string>* notices) {
  auto& reader = readers_[s];
  attendance::Record& r = *head;
  attendance::Unreadable bad;
  std::string why;
  auto notice = [&](const std::string& line) { notices->push_back(line); };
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
        notice("log '" + streams_[s].log + "' cannot be read at byte " + std::to_string(reader->resume_offset()) +
               ": " + why);
        failed_ = true;
        continue;  // the reader ends after an error
      case attendance::Step::end:
        ++files_done_;
        bytes_of_closed_ += reader->bytes_read();
        reader.reset();  // its descriptor and buffer are not needed any more
        return false;
    }
  }
}

void FileSource::read_batch(uint32_t id, Batch* batch, std::size_t room) {
  batch->events.clear();
  batch->notices.clear();
  batch->last = readers_[id] == nullptr;
  batch->events.reserve(room);
  FirstRead& first = first_reads_[id];
  // Counted here and stored once a part or the batch ends: the streams
  // next to this one in memory are being read on other threads.
  uint64_t events = first.events, last_offset = first.last_offset;
  std::bitset<256> staff;  // of the part being filled, met in this batch
  auto store_staff = [&] {
    if (!first.part_staff.empty()) first.part_staff.back() |= staff;
    staff.reset();
  };
  attendance::Record r;
  std::vector<std::string> notices;
  while (!batch->last && batch->events.size() < room) {
    batch->last = !advance(id, &r, &notices);
    for (auto& line : notices) batch->notices.emplace_back(batch->events.size(), std::move(line));
    notices.clear();
    if (batch->last) break;
    if (events % kPartEvents == 0) {
      store_staff();
      first.part_starts.push_back(r.offset);
      first.part_staff.emplace_back();
    }
    staff.set(static_cast<std::size_t>(r.staff));
    ++events;
    last_offset = r.offset;
    batch->events.emplace_back(r.staff, r.bay, r.status, r.when, r.offset);
  }
  store_staff();
  first.events = events;
  first.last_offset = last_offset;
  // Until its next batch, the reader waits without its buffer.
  if (readers_[id]) readers_[id]->release_buffer();
}

void FileSource::read_again(uint32_t id, uint32_t part, Batch* batch) {
  batch->events.clear();
  batch->notices.clear();
  batch->last = true;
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
    // Bytes that are not records were named by the first read; a record
    // being written then lies past the part's last and is not reached.
    for (attendance::Step step; handed < events && (step = reader->next(&r, &bad, &why)) != attendance::Step::end;) {
      if (step != attendance::Step::record || !selected(r)) continue;
      if (handed == 0 && r.offset != start) same = false;
      ++handed;
      if (handed == events && last_part && r.offset != first.last_offset) same = false;
      batch->events.emplace_back(r.staff, r.bay, r.status, r.when, r.offset);
    }
    same = same && handed == events;
  }
  if (same) return;
  if (!reader || !why.empty()) {
    failed_ = true;
  } else {
    incomplete_ = true;
  }
  const std::string line =
      "log '" + streams_[id].log + "' " +
      (reader && why.empty() ? std::string("changed while the report was made") : "cannot be read again: " + why) +
      "; its events may not match its days";
  std::lock_guard<std::mutex> hold(told_lock_);
  if (!first_reads_[id].told) batch->notices.emplace_back(batch->events.size(), line);
  first_reads_[id].told = true;
}

EventSource::Progress FileSource::progress() const {
  Progress p;
  p.files_total = streams_.size();
  p.files_done = files_done_;
  p.bytes_total = bytes_total_;
  p.bytes_done = bytes_of_closed_;  // whole logs: the others are being read on other threads
  return p;
}

}  // namespace report

#include "report/file_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "attendance/cp437.h"
#include "attendance/log_listing.h"
#include "attendance/register_names.h"
#include "messages/shown_value.h"
#include "report/cores.h"

namespace report {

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
  if (listing.logs.size() > kStreamMask) {
    *error = "station directory " + shown_dir + " holds more than " + std::to_string(kStreamMask) + " logs";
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
    readers_.push_back(std::move(reader));
  }
  if (!unreadable.empty()) {
    *error = unreadable + "; the report needs every log";
    return false;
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

void FileSource::fill(uint32_t s, Batch* batch) {
  batch->events.clear();
  batch->notices.clear();
  batch->last = false;
  struct InOrder {  // sets the batch's in_order once it is filled, however the filling ends
    Batch* b;
    ~InOrder() {
      b->in_order = std::is_sorted(b->events.begin(), b->events.end(), [](const Packed& x, const Packed& y) {
        return x.fields >> kStreamBits < y.fields >> kStreamBits;
      });
    }
  } in_order{batch};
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
  // Batches of some 16 MB for two a log (the logs' read buffers come on top), 64 to 4096 events each;
  // a merge cut into stretches keeps up to four a log.
  batch_events_ = std::clamp<std::size_t>((std::size_t{16} << 20) / (2 * sizeof(Packed) * readers_.size()), 64, 4096);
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
    if (first.events % kPartEvents == 0) {
      first.part_starts.push_back(r.offset);
      first.part_staff.emplace_back();
    }
    first.part_staff.back().set(static_cast<std::size_t>(r.staff));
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
  if (!reader || !why.empty()) {
    failed_ = true;
  } else {
    incomplete_ = true;
  }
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

// ---- the merge cut into stretches ----

// One stretch: for each log with events in it, its run and the messages
// met between the run's events.  A log in time order is given as its
// batches and the stretch's bounds, and the stretch finds its run itself,
// on its own thread; a log that went back in time is given its run.
class FileSource::FileStretch : public Stretch {
 public:
  struct Piece {
    const Packed* begin;
    const Packed* end;
  };
  struct Run {
    uint32_t stream = 0;
    uint64_t first = 0;  // the log's index of the run's first event
    std::vector<Piece> pieces;
    // Messages, each with the log's index of the event it comes before:
    // said once the event before it is handed over.
    std::vector<std::pair<uint64_t, const std::string*>> notices;
  };
  static constexpr std::size_t kBlock = 256;  // events handed over at a time
  struct Bounded {  // a log in time order: its events keyed from `from` (included) to `to`
    uint32_t stream;
    uint32_t first, count;  // its batches, in `holds`
  };

  FileStretch(const std::function<void(const std::string&)>& notice, uint64_t from, uint64_t to)
      : from_(from), to_(to), notice_(notice) {}

  void merge(const std::function<void(const Event*, std::size_t)>& each) override {
    for (const Bounded& b : bounded) find_run(b);
    said_.assign(opening.begin(), opening.end());
    struct Cursor {
      const Piece* piece;
      const Piece* last_piece;
      const Packed* at;
      uint64_t index;
      std::size_t notice;
    };
    struct Top {
      uint64_t key;
      uint32_t run;
    };
    std::vector<Cursor> cursors;
    std::vector<Top> heap;
    cursors.reserve(runs.size());
    heap.reserve(runs.size());
    for (uint32_t r = 0; r < runs.size(); ++r) {
      const Run& run = runs[r];
      cursors.push_back({run.pieces.data(), run.pieces.data() + run.pieces.size() - 1, run.pieces[0].begin,
                         run.first, 0});
      heap.push_back({key_of_packed(*cursors.back().at, run.stream), r});
    }
    auto sift_down = [&heap] {
      const std::size_t n = heap.size();
      const Top top = heap[0];
      std::size_t i = 0;
      for (;;) {
        std::size_t c = 2 * i + 1;
        if (c >= n) break;
        const std::size_t right = c + 1 < n ? c + 1 : c;  // the lesser child, without a branch to mispredict
        c += heap[right].key < heap[c].key;
        if (heap[c].key >= top.key) break;
        heap[i] = heap[c];
        i = c;
      }
      heap[i] = top;
    };
    std::make_heap(heap.begin(), heap.end(), [](const Top& a, const Top& b) { return a.key > b.key; });
    Event block[kBlock];
    std::size_t in_block = 0;
    while (!heap.empty()) {
      const uint32_t r = heap[0].run;
      const Run& run = runs[r];
      Cursor& c = cursors[r];
      block[in_block++] = unpack(*c.at, run.stream);
      if (in_block == kBlock) {
        each(block, in_block);
        in_block = 0;
      }
      ++c.index;
      for (; c.notice < run.notices.size() && run.notices[c.notice].first == c.index; ++c.notice)
        said_.push_back(run.notices[c.notice].second);
      if (++c.at == c.piece->end) {
        if (c.piece == c.last_piece) {
          heap[0] = heap.back();
          heap.pop_back();
          if (!heap.empty()) sift_down();
          continue;
        }
        c.at = (++c.piece)->begin;
      }
      heap[0].key = key_of_packed(*c.at, run.stream);
      sift_down();
    }
    if (in_block > 0) each(block, in_block);
  }

  void pass_notices() override {
    for (const std::string* line : said_) notice_(*line);
    said_.clear();
  }

  std::vector<std::shared_ptr<const Loaded>> holds;  // the batches the runs and messages lie in
  std::vector<const std::string*> opening;          // said before any event (the first stretch)
  std::vector<Run> runs;
  std::vector<Bounded> bounded;

 private:
  // The log's index of its first event keyed `key` or later (its count of
  // loaded events when there is none).
  uint64_t index_from(const Bounded& b, uint64_t key) const {
    for (uint32_t i = b.first; i < b.first + b.count; ++i) {
      const Loaded* l = holds[i].get();
      const auto& events = l->batch.events;
      if (events.empty() || l->last_key < key) continue;
      const auto at = std::partition_point(events.begin(), events.end(),
                                           [&](const Packed& p) { return key_of_packed(p, b.stream) < key; });
      return l->first + static_cast<uint64_t>(at - events.begin());
    }
    const Loaded* last = holds[b.first + b.count - 1].get();
    return last->first + last->batch.events.size();
  }
  void find_run(const Bounded& b) {
    const uint64_t begin = index_from(b, from_), end = index_from(b, to_);
    Run run;
    run.stream = b.stream;
    run.first = begin;
    for (uint32_t i = b.first; i < b.first + b.count; ++i) {
      const Loaded* l = holds[i].get();
      const uint64_t l_end = l->first + l->batch.events.size();
      const uint64_t lo = std::max(begin, l->first), hi = std::min(end, l_end);
      if (lo < hi) run.pieces.push_back({l->batch.events.data() + (lo - l->first), l->batch.events.data() + (hi - l->first)});
      for (const auto& [at, line] : l->batch.notices) {
        const uint64_t j = l->first + at;
        if (j > begin && j <= end) run.notices.emplace_back(j, &line);
      }
    }
    if (!run.pieces.empty()) runs.push_back(std::move(run));  // an empty run has no messages either
  }

  const uint64_t from_, to_;
  const std::function<void(const std::string&)>& notice_;
  std::vector<const std::string*> said_;
};

bool FileSource::cut_merge(std::size_t events) {
  const unsigned cores = usable_cores();
  if (started_ || cores < 2 || readers_.size() < 2) return false;
  started_ = true;
  stretch_events_ = std::max<std::size_t>(events, 1);
  tracks_.resize(readers_.size());
  start_reading_ahead(std::min<std::size_t>(cores - 1, readers_.size()));  // asks for every log's first batch
  for (auto& t : tracks_) t.filling = !ahead_.empty();
  return true;
}

void FileSource::ask_fill(uint32_t s) {
  Track& t = tracks_[s];
  if (t.filling || t.all_loaded || ahead_.empty()) return;  // without threads, take_in() fills
  t.filling = true;
  std::lock_guard<std::mutex> hold(ahead_lock_);
  to_fill_.push_back(s);
  wanted_.notify_one();
}

void FileSource::take_in(uint32_t s) {
  Track& t = tracks_[s];
  auto loaded = std::make_shared<Loaded>();
  if (ahead_.empty()) {
    fill(s, &loaded->batch);
  } else {
    ask_fill(s);
    std::unique_lock<std::mutex> hold(ahead_lock_);
    filled_.wait(hold, [&] { return lanes_[s].has_ready; });
    loaded->batch = std::move(lanes_[s].ready);
    lanes_[s].ready = Batch{};
    lanes_[s].has_ready = false;
    t.filling = false;
  }
  loaded->first = t.loaded;
  const auto& events = loaded->batch.events;
  if (!events.empty()) {
    loaded->first_key = key_of_packed(events.front(), s);
    loaded->last_key = key_of_packed(events.back(), s);
    if (t.in_order && (!loaded->batch.in_order || (t.loaded > 0 && key_of_packed(events.front(), s) < t.last_key))) {
      // From here on the log's runs are found here, one after another:
      // where its run now begins, in the batches in order before this one.
      t.in_order = false;
      t.begin = t.loaded;
      for (const auto& b : t.batches) {
        const auto& e = b->batch.events;
        if (e.empty() || key_of_packed(e.back(), s) < cut_at_) continue;
        t.begin = b->first + static_cast<uint64_t>(
                                 std::partition_point(e.begin(), e.end(),
                                                      [&](const Packed& p) { return key_of_packed(p, s) < cut_at_; }) -
                                 e.begin());
        break;
      }
    }
    t.last_key = key_of_packed(events.back(), s);
  }
  t.loaded += events.size();
  t.all_loaded = loaded->batch.last;
  t.batches.push_back(std::move(loaded));
  if (t.batches.size() < kBatchesAhead) ask_fill(s);  // the next batch while these are cut
}

bool FileSource::first_from(uint32_t s, uint64_t key, uint64_t* index) const {
  const Track& t = tracks_[s];
  for (const auto& b : t.batches) {
    const auto& events = b->batch.events;
    if (b->first + events.size() <= t.begin) continue;
    const auto from = events.begin() + static_cast<std::ptrdiff_t>(t.begin > b->first ? t.begin - b->first : 0);
    const auto at = std::find_if(from, events.end(), [&](const Packed& p) { return key_of_packed(p, s) >= key; });
    if (at == events.end()) continue;
    *index = b->first + static_cast<uint64_t>(at - events.begin());
    return true;
  }
  return false;
}

std::unique_ptr<Stretch> FileSource::next_stretch() {
  const auto n = static_cast<uint32_t>(tracks_.size());
  for (;;) {
    // A log not read to its end must have loaded an event keyed at or past
    // the last cut, or the next cut could not be placed before its end.
    bool all_done = true;
    for (uint32_t s = 0; s < n; ++s) {
      Track& t = tracks_[s];
      while (!t.all_loaded && (t.loaded == 0 || t.last_key < cut_at_)) take_in(s);
      if (!t.all_loaded || (t.loaded > 0 && (t.in_order ? t.last_key >= cut_at_ : t.has_rest()))) all_done = false;
    }
    if (all_done && !first_stretch_) return nullptr;
    if (first_stretch_) {  // no event is keyed before the first: the cuts start there
      uint64_t least = UINT64_MAX;
      for (uint32_t s = 0; s < n; ++s)
        for (const auto& b : tracks_[s].batches) {
          if (b->batch.events.empty()) continue;
          if (b->batch.in_order) {
            least = std::min(least, b->first_key);
          } else {
            for (const Packed& p : b->batch.events) least = std::min(least, key_of_packed(p, s));
          }
        }
      if (least != UINT64_MAX) cut_at_ = least;
    }

    // The next cut: about stretch_events_ events on, by the density of the
    // events loaded, and no later than any log's last loaded event.
    double density = 0;  // events per unit of key
    uint64_t until = UINT64_MAX;
    for (uint32_t s = 0; s < n; ++s) {
      const Track& t = tracks_[s];
      if (t.loaded == 0 || t.batches.empty()) continue;
      if (!t.all_loaded) until = std::min(until, t.last_key);
      const Loaded& front = *t.batches.front();
      if (front.batch.events.empty()) continue;
      const uint64_t first_key = front.first_key;
      if (t.last_key > first_key)
        density += static_cast<double>(t.loaded - front.first) / static_cast<double>(t.last_key - first_key);
    }
    const double step = density > 0 ? static_cast<double>(stretch_events_) / density : 1e30;
    const uint64_t room = UINT64_MAX - cut_at_;
    uint64_t cut = step >= static_cast<double>(room) ? UINT64_MAX : cut_at_ + std::max<uint64_t>(1, static_cast<uint64_t>(step));
    if (until < cut && !all_done &&
        (until <= cut_at_ || static_cast<double>(until - cut_at_) < step / 2)) {
      // A log's loaded events end short of the next cut: wait for its next
      // batch rather than cut a small stretch, as long as its batches in
      // memory stay few (and always when the cut could not move at all).
      bool waited = false;
      for (uint32_t s = 0; s < n; ++s) {
        Track& t = tracks_[s];
        if (!t.all_loaded && t.last_key == until && (until <= cut_at_ || t.batches.size() < kMostBatches)) {
          take_in(s);
          waited = true;
        }
      }
      if (waited) continue;
    }
    cut = std::min(cut, until);
    // Logs out of time order: their runs, each up to its first event keyed
    // at the cut or later, which must be loaded.
    bool short_of_events = false;
    std::vector<uint64_t> ends(n);
    for (uint32_t s = 0; s < n; ++s) {
      Track& t = tracks_[s];
      if (t.in_order) continue;
      ends[s] = t.loaded;
      if (t.has_rest() && !first_from(s, cut, &ends[s]) && !t.all_loaded) {
        take_in(s);
        short_of_events = true;
      }
    }
    if (short_of_events) continue;

    auto stretch = std::make_unique<FileStretch>(notice_, cut_at_, cut);
    stretch->holds.reserve(2 * std::size_t{n});
    stretch->bounded.reserve(n);
    for (uint32_t s = 0; s < n; ++s) {
      Track& t = tracks_[s];
      if (first_stretch_)
        for (const auto& b : t.batches)
          for (const auto& [at, line] : b->batch.notices)
            if (b->first + at == 0) stretch->opening.push_back(&line);
      if (t.in_order) {
        FileStretch::Bounded bounded{s, static_cast<uint32_t>(stretch->holds.size()), 0};
        // Its batches up to the one holding its first event keyed at the
        // cut or later: the messages just before that event are this
        // stretch's to say.
        for (const auto& b : t.batches) {
          stretch->holds.push_back(b);
          ++bounded.count;
          if (!b->batch.events.empty() && b->last_key >= cut) break;
        }
        if (bounded.count > 0) stretch->bounded.push_back(bounded);
        // Batches whose events all lie before the cut go (with the log's
        // last, empty batch once every event is in a stretch).
        while (!t.batches.empty()) {
          const Loaded& front = *t.batches.front();
          const bool before = front.batch.events.empty() ? t.all_loaded && t.last_key < cut : front.last_key < cut;
          if (!before || (t.batches.size() == 1 && !t.all_loaded)) break;
          t.batches.pop_front();
        }
      } else {
        const uint64_t end = ends[s];
        FileStretch::Run run;
        run.stream = s;
        run.first = t.begin;
        for (const auto& b : t.batches) {
          bool used = false;
          const uint64_t b_end = b->first + b->batch.events.size();
          const uint64_t from = std::max(t.begin, b->first), to = std::min(end, b_end);
          if (from < to) {
            run.pieces.push_back(
                {b->batch.events.data() + (from - b->first), b->batch.events.data() + (to - b->first)});
            used = true;
          }
          for (const auto& [at, line] : b->batch.notices) {
            const uint64_t j = b->first + at;
            if (j > t.begin && j <= end) {
              run.notices.emplace_back(j, &line);
              used = true;
            }
          }
          if (used) stretch->holds.push_back(b);
        }
        if (!run.pieces.empty()) stretch->runs.push_back(std::move(run));
        t.begin = end;
        while (!t.batches.empty() && t.batches.front()->first + t.batches.front()->batch.events.size() <= end &&
               (t.batches.size() > 1 || t.all_loaded))
          t.batches.pop_front();
      }
      if (!t.all_loaded && t.batches.size() < kBatchesAhead) ask_fill(s);
    }
    cut_at_ = cut;
    first_stretch_ = false;
    return stretch;
  }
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

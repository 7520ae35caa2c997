#include "report/merge.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "report/pool.h"

namespace report {

namespace {

// Stretches of about this many events are merged and written apart.
constexpr std::size_t kStretchEvents = 16384;
// The cuts are placed by a sample of every this many events.
constexpr std::size_t kSampleEvery = 64;
// Events merged into a block before it is written.
constexpr std::size_t kBlock = 256;

using Write = std::function<void(const Event* events, std::size_t count, std::string& out)>;

// One batch of a stream as the merge keeps it, shared by the stretches
// that hold its events and freed with the last of them.
struct Loaded {
  Batch batch;
  uint32_t stream = 0;
  uint64_t first = 0;  // the stream's count of events before this batch's first
  // Each event's merge key (time stamp bits, then the stream), kept only
  // when one differs from the event's own: in a log that went back in time.
  std::vector<uint64_t> keys;
  uint64_t key(std::size_t i) const { return keys.empty() ? batch.events[i].merge_key(stream) : keys[i]; }
  std::size_t size() const { return batch.events.size(); }
};

// A stream's place in the merge.
struct Lane {
  // From the first batch holding an event not yet in a stretch (keyed at
  // or past the last cut) on.
  std::deque<std::shared_ptr<const Loaded>> batches;
  uint64_t last_key = 0;  // the key of the last event loaded
  bool all_loaded = false;
  bool filling = false;  // a batch is being read on the pool (under the lock)
  std::shared_ptr<Loaded> ready;  // read, once !filling
  // Kept by the batches' reading alone, one batch after another.
  uint64_t read = 0, greatest = 0;
};

// A stretch: the events keyed from `from` (included) to `to`, and the
// messages between them.  Each stream's run in it is found when it is
// merged, in the batches given for that stream.
struct Stretch {
  // Stream by stream, in the streams' order: the batches holding the
  // stream's run and the messages up to its end.
  std::vector<std::shared_ptr<const Loaded>> batches;
  uint64_t from = 0, to = 0;
  bool opening = false;  // the first: the messages before every stream's first event are its own
};

class StreamMerge {
 public:
  StreamMerge(EventSource& source, bool in_parallel)
      : source_(source),
        lanes_(source.stream_count()),
        // Batches of some 8 MB for two a stream, 64 to 4096 events each.
        room_(std::clamp<std::size_t>(
            (std::size_t{8} << 20) / (2 * sizeof(PackedEvent) * std::max<std::size_t>(1, lanes_.size())), 64, 4096)),
        in_parallel_(in_parallel),
        // One thread per core both reads and merges; the calling thread
        // only cuts the stretches and hands their text over.
        pool_(OrderedPool::threads_for(SIZE_MAX)) {}

  void run(const Write& write, const std::function<bool(std::string&)>& take) {
    for (uint32_t s = 0; s < lanes_.size(); ++s) ask_batch(s);
    bool stopped = false;
    Pool here(0);  // without parallel merging, each stretch is merged on this thread
    OrderedPool pieces(in_parallel_ ? pool_ : here, OrderedPool::kWindow, [&](std::string& out) {
      if (!stopped) stopped = !take(out);
    });
    uint64_t from = 0;
    for (bool first = true; !stopped; first = false) {
      Stretch stretch;
      stretch.opening = first;
      stretch.from = from;
      if (!next_stretch(&stretch)) break;
      from = stretch.to;
      auto said = std::make_shared<std::vector<std::string>>();
      pieces.ask(
          [stretch = std::move(stretch), said, &write](std::string& out) { merge(stretch, write, out, *said); },
          [this, said] {
            for (const std::string& line : *said) source_.say(line);
          });
    }
    pieces.finish();
  }

 private:
  // Asks for stream `s`'s next batch, read on the pool (or here, without it).
  void ask_batch(uint32_t s) {
    Lane& lane = lanes_[s];
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (lane.filling || lane.ready || lane.all_loaded) return;
      lane.filling = true;
    }
    pool_.run_first([this, s] {  // the merging waits for it
      Lane& lane = lanes_[s];
      auto loaded = std::make_shared<Loaded>();
      source_.read_batch(s, &loaded->batch, room_);
      loaded->stream = s;
      loaded->first = lane.read;
      lane.read += loaded->batch.events.size();
      const uint64_t before = lane.greatest;
      bool own_keys = true;
      for (const PackedEvent& p : loaded->batch.events) {
        const uint64_t key = p.merge_key(s);
        own_keys = own_keys && key >= lane.greatest;
        lane.greatest = std::max(lane.greatest, key);
      }
      if (!own_keys) {
        uint64_t greatest = before;
        loaded->keys.reserve(loaded->batch.events.size());
        for (const PackedEvent& p : loaded->batch.events) {
          greatest = std::max(greatest, p.merge_key(s));
          loaded->keys.push_back(greatest);
        }
      }
      std::lock_guard<std::mutex> hold(lock_);
      lane.ready = std::move(loaded);
      lane.filling = false;
      filled_.notify_all();
    });
  }

  // Adds stream `s`'s next batch to those loaded, waiting for it, and asks
  // for the one after.
  void take_in(uint32_t s) {
    Lane& lane = lanes_[s];
    ask_batch(s);
    std::shared_ptr<const Loaded> loaded;
    {
      std::unique_lock<std::mutex> hold(lock_);
      filled_.wait(hold, [&] { return lane.ready != nullptr; });
      loaded = std::move(lane.ready);
    }
    if (loaded->size() > 0) lane.last_key = loaded->key(loaded->size() - 1);
    lane.all_loaded = loaded->batch.last;
    lane.batches.push_back(std::move(loaded));
    if (lane.batches.size() < 2) ask_batch(s);  // read ahead while these are merged
  }

  // The next stretch into `stretch`, from stretch->from on; false when no
  // event is left.
  bool next_stretch(Stretch* stretch) {
    const auto streams = static_cast<uint32_t>(lanes_.size());
    const uint64_t from = stretch->from;
    uint64_t cut = 0;
    std::vector<uint64_t> sample;
    for (;;) {
      // Every event keyed below the least key a stream not read to its
      // end has loaded last is loaded.
      uint64_t horizon = UINT64_MAX;
      uint32_t shortest = 0;
      bool any = false;  // an event not in a stretch yet
      for (uint32_t s = 0; s < streams; ++s) {
        Lane& lane = lanes_[s];
        while (!lane.all_loaded && lane.batches.empty()) take_in(s);
        if (!lane.all_loaded && lane.last_key < horizon) {
          horizon = lane.last_key;
          shortest = s;
        }
        any = any || (!lane.batches.empty() && lane.batches.front()->size() > 0);
      }
      // A sample of the keys from `from` up to the horizon, every
      // kSampleEvery'th event of each stream's batches: it tells how many
      // events lie below the horizon, and where to cut.
      sample.clear();
      for (const Lane& lane : lanes_) {
        for (const auto& b : lane.batches) {
          std::size_t i = 0;
          for (; i < b->size(); i += kSampleEvery) {
            const uint64_t key = b->key(i);
            if (key >= horizon) break;  // a stream's keys only grow: none further on is below
            if (key >= from) sample.push_back(key);
          }
          if (i < b->size()) break;
        }
      }
      const std::size_t below = sample.size() * kSampleEvery;  // about
      if (!any && horizon == UINT64_MAX) {  // every event is in a stretch
        if (!stretch->opening) return false;
        cut = horizon;
        break;  // the first still says the messages before any event
      }
      if (below < kStretchEvents && horizon != UINT64_MAX) {
        // Too few to merge apart: wait for more, from every stream with
        // only one batch loaded (the horizon is the least of them all).
        take_in(shortest);
        for (uint32_t s = 0; s < streams; ++s)
          if (s != shortest && !lanes_[s].all_loaded && lanes_[s].batches.size() < 2) take_in(s);
        continue;
      }
      cut = horizon;
      const std::size_t at = kStretchEvents / kSampleEvery;
      if (below > kStretchEvents + kStretchEvents / 2) {  // cut about kStretchEvents on
        std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(at), sample.end());
        const uint64_t least = *std::min_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        if (sample[at] > least) cut = sample[at];  // else one key holds them all: up to the horizon
      }
      break;
    }
    stretch->to = cut;
    for (uint32_t s = 0; s < streams; ++s) {
      Lane& lane = lanes_[s];
      // The batches up to the first holding an event keyed at the cut or
      // later: the messages just before that event are this stretch's to
      // say.  Those keyed below the cut throughout are done with.
      while (!lane.batches.empty()) {
        const auto& b = lane.batches.front();
        stretch->batches.push_back(b);
        if (b->size() > 0 && b->key(b->size() - 1) >= cut) break;
        lane.batches.pop_front();
      }
      if (!lane.all_loaded && lane.batches.size() < 2) ask_batch(s);
    }
    return true;
  }

  using Batches = std::vector<std::shared_ptr<const Loaded>>::const_iterator;

  // The stream's index of its first event in the batches [b, e) keyed `key`
  // or later (the end of the last when none is).
  static uint64_t first_from(Batches b, Batches e, uint64_t key) {
    for (Batches i = b; i != e; ++i) {
      const Loaded& l = **i;
      if (l.size() == 0 || l.key(l.size() - 1) < key) continue;
      std::size_t lo = 0, hi = l.size();  // the first keyed `key` or later
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (l.key(mid) < key) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return l.first + lo;
    }
    return (*(e - 1))->first + (*(e - 1))->size();
  }

  // Merges a stretch and writes it into `out`, a block of events at a time;
  // `said` gets its messages in the order the merge reaches them: a message
  // before event j of a stream once its event j - 1 is taken (those before
  // a stream's first event at the start).
  static void merge(const Stretch& stretch, const Write& write, std::string& out, std::vector<std::string>& said) {
    struct Piece {
      const PackedEvent* events;
      const uint64_t* keys;
      uint64_t count;
    };
    // What the merge looks at for each event of a run, in one place.
    struct Cursor {
      const PackedEvent* event;
      const PackedEvent* piece_end;
      const uint64_t* key;
      uint64_t at;         // the stream's index of `event`
      uint64_t notice_at;  // the index of the event the next message comes before (UINT64_MAX: none)
      uint32_t stream;
      uint32_t piece, pieces_end;    // in `pieces`
      uint32_t notice, notices_end;  // in `notices`
    };
    // Every run's pieces and messages, one run after another.
    std::vector<Piece> pieces;
    std::vector<std::pair<uint64_t, const std::string*>> notices;
    std::vector<Cursor> cursors;
    pieces.reserve(stretch.batches.size());
    cursors.reserve(stretch.batches.size());
    MergeHeap heap;
    heap.reserve(stretch.batches.size());
    auto key_of = [](const Cursor& c, uint32_t r) {
      return ((c.key ? *c.key : c.event->merge_key(0)) & ~PackedEvent::kStreamMask) | r;
    };
    for (Batches run = stretch.batches.begin(), run_end; run != stretch.batches.end(); run = run_end) {
      const uint32_t stream = (*run)->stream;
      for (run_end = run; run_end != stretch.batches.end() && (*run_end)->stream == stream;) ++run_end;
      const uint64_t begin = first_from(run, run_end, stretch.from);
      const uint64_t end = first_from(run, run_end, stretch.to);
      Cursor c{};
      c.at = begin;
      c.stream = stream;
      c.piece = static_cast<uint32_t>(pieces.size());
      c.notice = static_cast<uint32_t>(notices.size());
      for (Batches i = run; i != run_end; ++i) {
        const Loaded& b = **i;
        const uint64_t b_end = b.first + b.size();
        const uint64_t from = std::max(begin, b.first), to = std::min(end, b_end);
        if (from < to)
          pieces.push_back({b.batch.events.data() + (from - b.first),
                            b.keys.empty() ? nullptr : b.keys.data() + (from - b.first), to - from});
        for (const auto& [at, line] : b.batch.notices) {
          const uint64_t j = b.first + at;
          if (j > begin && j <= end) {
            notices.emplace_back(j, &line);
          } else if (stretch.opening && j == 0) {
            said.push_back(line);
          }
        }
      }
      c.pieces_end = static_cast<uint32_t>(pieces.size());
      c.notices_end = static_cast<uint32_t>(notices.size());
      c.notice_at = c.notice < c.notices_end ? notices[c.notice].first : UINT64_MAX;
      if (c.piece == c.pieces_end) continue;  // no event here (nor a message after one)
      c.event = pieces[c.piece].events;
      c.piece_end = c.event + pieces[c.piece].count;
      c.key = pieces[c.piece].keys;
      const auto r = static_cast<uint32_t>(cursors.size());
      cursors.push_back(c);
      heap.push(key_of(c, r));
    }
    Event block[kBlock];  // written while it is in the cache
    std::size_t in_block = 0;
    while (!heap.empty()) {
      const auto r = static_cast<uint32_t>(heap.top() & PackedEvent::kStreamMask);
      heap.pop();
      Cursor& c = cursors[r];
      block[in_block++] = c.event->unpack(c.stream);
      if (in_block == kBlock) {
        write(block, in_block, out);
        in_block = 0;
      }
      ++c.at;
      if (c.at == c.notice_at) {
        for (; c.notice < c.notices_end && notices[c.notice].first == c.at; ++c.notice)
          said.push_back(*notices[c.notice].second);
        c.notice_at = c.notice < c.notices_end ? notices[c.notice].first : UINT64_MAX;
      }
      if (c.key) ++c.key;
      if (++c.event == c.piece_end) {
        if (++c.piece == c.pieces_end) continue;
        const Piece& p = pieces[c.piece];
        c.event = p.events;
        c.piece_end = p.events + p.count;
        c.key = p.keys;
      }
      heap.push(key_of(c, r));
    }
    if (in_block > 0) write(block, in_block, out);
  }

  EventSource& source_;
  std::vector<Lane> lanes_;
  const std::size_t room_;
  const bool in_parallel_;
  std::mutex lock_;
  std::condition_variable filled_;
  Pool pool_;  // last: its threads end before the lanes go
};

}  // namespace

void read_in_time_order(EventSource& source, bool in_parallel, const Write& write,
                        const std::function<bool(std::string&)>& take) {
  if (source.streams_apart()) {
    StreamMerge(source, in_parallel).run(write, take);
    return;
  }
  Event block[kBlock];
  std::size_t in_block = 0, in_stretch = 0;
  std::string out;
  for (; source.next(&block[in_block]); ++in_stretch) {
    if (++in_block == kBlock) {
      write(block, in_block, out);
      in_block = 0;
    }
    if (in_stretch + 1 == kStretchEvents) {
      if (!take(out)) return;
      out.clear();
      in_stretch = 0;
    }
  }
  if (in_block > 0) write(block, in_block, out);
  if (!out.empty() || in_stretch > 0) take(out);
}

}  // namespace report

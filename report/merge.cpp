#include "report/merge.h"

#include <condition_variable>
#include <mutex>

#include "report/cores.h"
#include "report/pool.h"

namespace report {

namespace {

constexpr std::size_t kBlock = 256;  // events handed over at a time

// A stream's place in the merge: the batch it takes from, and the next
// one, filled ahead on the pool while that is taken.
struct Lane {
  Batch taking;
  std::size_t next = 0;         // taking's next event
  std::size_t next_notice = 0;  // and its next message
  Batch ready;                  // filled ahead, once has_ready
  bool has_ready = false;
};

class StreamMerge {
 public:
  explicit StreamMerge(EventSource& source)
      : source_(source),
        lanes_(source.stream_count()),
        // Batches of some 16 MB for two a stream (a log's read buffer comes on top), 64 to 4096 events each.
        room_(std::clamp<std::size_t>((std::size_t{16} << 20) / (2 * sizeof(PackedEvent) * std::max<std::size_t>(1, lanes_.size())), 64, 4096)),
        pool_(usable_cores() > 1 && lanes_.size() > 1
                  ? static_cast<unsigned>(std::min<std::size_t>(usable_cores() - 1, lanes_.size()))
                  : 0) {}

  void run(const std::function<bool(const Event*, std::size_t)>& each) {
    const auto streams = static_cast<uint32_t>(lanes_.size());
    if (pool_.has_threads())
      for (uint32_t s = 0; s < streams; ++s) fill_ahead(s);
    std::vector<Event> heads(streams);
    MergeHeap heap;
    heap.reserve(streams);
    uint64_t key;
    for (uint32_t s = 0; s < streams; ++s)
      if (pull(s, &heads[s], &key)) heap.push(key);
    Event block[kBlock];
    std::size_t in_block = 0;
    while (!heap.empty()) {
      const uint32_t s = PackedEvent::stream_of(heap.top());
      block[in_block++] = heads[s];
      heap.pop();
      if (pull(s, &heads[s], &key)) heap.push(key);
      if (in_block == kBlock) {
        if (!each(block, in_block)) return;
        in_block = 0;
      }
    }
    if (in_block > 0) each(block, in_block);
  }

 private:
  // Asks the pool for stream `s`'s next batch.
  void fill_ahead(uint32_t s) {
    pool_.run([this, s] {
      Lane& lane = lanes_[s];
      source_.read_batch(s, &lane.ready, room_);  // untouched by the merge until has_ready
      std::lock_guard<std::mutex> hold(lock_);
      lane.has_ready = true;
      filled_.notify_all();
    });
  }

  // Stream `s`'s next event and its key; false at its end.  Messages in the
  // order reading one stream after another gives them.
  bool pull(uint32_t s, Event* head, uint64_t* key) {
    Lane& lane = lanes_[s];
    for (;;) {
      Batch& b = lane.taking;
      for (; lane.next_notice < b.notices.size() && b.notices[lane.next_notice].first == lane.next; ++lane.next_notice)
        source_.say(b.notices[lane.next_notice].second);
      if (lane.next < b.events.size()) {
        const PackedEvent& p = b.events[lane.next++];
        *head = p.unpack(s);
        *key = p.merge_key(s);
        return true;
      }
      if (b.last) {  // its memory goes; the lane stays at its end
        b = {{}, {}, true};
        lane.ready = {};
        lane.next = lane.next_notice = 0;
        return false;
      }
      if (pool_.has_threads()) {
        std::unique_lock<std::mutex> hold(lock_);
        filled_.wait(hold, [&] { return lane.has_ready; });
        std::swap(lane.taking, lane.ready);
        lane.has_ready = false;
        hold.unlock();
        if (!lane.taking.last) fill_ahead(s);
      } else {
        source_.read_batch(s, &lane.taking, room_);
      }
      lane.next = 0;
      lane.next_notice = 0;
    }
  }

  EventSource& source_;
  std::vector<Lane> lanes_;
  const std::size_t room_;
  std::mutex lock_;
  std::condition_variable filled_;
  Pool pool_;  // last: its threads end before the lanes go
};

}  // namespace

void read_in_time_order(EventSource& source, const std::function<bool(const Event*, std::size_t)>& each) {
  if (source.streams_apart()) {
    StreamMerge(source).run(each);
    return;
  }
  Event block[kBlock];
  std::size_t in_block = 0;
  while (source.next(&block[in_block])) {
    if (++in_block == kBlock) {
      if (!each(block, in_block)) return;
      in_block = 0;
    }
  }
  if (in_block > 0) each(block, in_block);
}

}  // namespace report

// Reading a source's events in time order: the one k-way merge of the
// report, for a source whose streams are read apart, and the source's own
// order for one that merges itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report/event_source.h"

namespace report {

// The heads of some ordered runs, the least on top.  A key holds what
// orders the heads and, in its low bits, which run it is, so that no two
// are equal and a tie goes to the lower run.
class MergeHeap {
 public:
  void reserve(std::size_t runs) { keys_.reserve(runs); }
  bool empty() const { return keys_.empty(); }
  uint64_t top() const { return keys_.front(); }
  void push(uint64_t key) {
    keys_.push_back(key);
    std::push_heap(keys_.begin(), keys_.end(), std::greater<uint64_t>());
  }
  void pop() {
    std::pop_heap(keys_.begin(), keys_.end(), std::greater<uint64_t>());
    keys_.pop_back();
  }

 private:
  std::vector<uint64_t> keys_;
};

// Every event of `source` in time order -- the order of a merge that takes
// the least of the streams' next events each time (ties by stream), each
// stream's events in stored order -- in stretches of some thousand events.
// `write` turns the events of a stretch into its text, a block at a time,
// and `take` gets the stretches' texts in their order on the calling
// thread, false to stop.  Messages about the input are said as the merge reaches
// them.
//
// A stretch holds the events whose merge key lies
// between two cuts.  An event's merge key is the greatest time stamp of its
// stream up to it (an event stamped earlier than one before it in its log,
// after the clock was set back, is taken right after that one, as the
// merge would take it), so each stream's keys only grow and a stretch
// holds a run of each stream.  When `in_parallel` and the source's streams
// are read apart, the streams are read ahead in batches and the stretches
// merged and written on every core; otherwise `write` runs on the calling
// thread, block after block.  Memory stays bounded whatever the logs' size.
void read_in_time_order(EventSource& source, bool in_parallel,
                        const std::function<void(const Event* events, std::size_t count, std::string& out)>& write,
                        const std::function<bool(std::string& out)>& take);

}  // namespace report

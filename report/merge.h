// Reading a source's events in time order: the one k-way merge of the
// report, for a source whose streams are read apart, and the source's own
// order for one that merges itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// Hands every event of `source` to `each` in time order (ties by stream,
// each stream's events in stored order), a block at a time, on the calling
// thread; messages about the input are said as the merge reaches them.
// Streams read apart are read ahead in batches on the other cores, two
// batches a stream at most, so memory stays bounded whatever the logs'
// size.  `each` returns false to stop.
void read_in_time_order(EventSource& source, const std::function<bool(const Event* events, std::size_t count)>& each);

}  // namespace report

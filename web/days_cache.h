// The days page's rendered part of one station, kept so that repeated
// looks at a range that did not change are written once.  A part is kept
// with the mark its station had when it was read (station_marks() of
// open_items.h) and served only while the station's mark is still that;
// the least recently used parts go first when the bytes pass the bound.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web {

class DaysCache {
 public:
  // Keeps at most `bound` bytes of parts and their keys; 0 keeps nothing.
  explicit DaysCache(std::size_t bound) : bound_(bound) {}
  DaysCache(const DaysCache&) = delete;
  DaysCache& operator=(const DaysCache&) = delete;

  bool on() const { return bound_ > 0; }
  // The part kept under `key` when it was kept with `mark`; null when none
  // is (a part under another mark is stale and dropped).
  std::shared_ptr<const std::string> find(const std::string& key, const std::string& mark);
  // Keeps `part` under `key` with `mark`, over any part kept there; a part
  // larger than the bound is not kept.
  void keep(const std::string& key, const std::string& mark, std::string part);

  std::size_t bytes() const;
  std::size_t parts() const;

 private:
  struct Entry {
    std::string key, mark;
    std::shared_ptr<const std::string> part;
    std::size_t bytes;
  };
  void drop(std::list<Entry>::iterator it);  // under lock_

  const std::size_t bound_;
  mutable std::mutex lock_;
  std::list<Entry> order_;  // the most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
  std::size_t bytes_ = 0;
};

}  // namespace web

#include "web/days_cache.h"

namespace web {

namespace {

// What an entry costs beside its texts: the list's and the map's nodes,
// the shared part's control block.
constexpr std::size_t kEntryOverhead = 160;

}  // namespace

std::shared_ptr<const std::string> DaysCache::find(const std::string& key, const std::string& mark) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = by_key_.find(key);
  if (found == by_key_.end()) return nullptr;
  const auto it = found->second;
  if (it->mark != mark) {
    drop(it);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it);
  return it->part;
}

void DaysCache::keep(const std::string& key, const std::string& mark, std::string part) {
  const std::size_t bytes = 2 * key.size() + mark.size() + part.size() + kEntryOverhead;
  std::lock_guard<std::mutex> hold(lock_);
  if (const auto found = by_key_.find(key); found != by_key_.end()) drop(found->second);
  if (bytes > bound_) return;
  while (bytes_ + bytes > bound_) drop(std::prev(order_.end()));
  order_.push_front({key, mark, std::make_shared<const std::string>(std::move(part)), bytes});
  by_key_.emplace(key, order_.begin());
  bytes_ += bytes;
}

void DaysCache::drop(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes;
  by_key_.erase(it->key);
  order_.erase(it);
}

std::size_t DaysCache::bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

std::size_t DaysCache::parts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return order_.size();
}

}  // namespace web

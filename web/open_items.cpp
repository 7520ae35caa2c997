#include "web/open_items.h"

#include "attendance/local_time.h"
#include "messages/messages.h"

namespace web {

namespace {

// Stations that changed are counted on the spot up to this many; more go
// to the counting thread.
constexpr std::size_t kCountedOnTheSpot = 8;
// The counting thread reads this many stations' week at once, so that each
// read comes whole and its memory stays small.
constexpr std::size_t kStationsARead = 32;
// A pair reaches across the week's edge by at most the longest shift (a
// week at most): a correction of the days before it can change its items.
constexpr int kDaysBeforeTheWeek = 8;

int days_before(int date_key, int days) {
  const int64_t n = attendance::days_from_civil(date_key / 10000, date_key / 100 % 100, date_key % 100);
  return attendance::civil_from_days(n - days).date_key();
}

std::string date_text(int key) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", key / 10000, key / 100 % 100, key % 100);
  return b;
}

}  // namespace

// The records arrive through one function that stamps last_record_at in
// the same transaction; corrections are append-only, so their count moves
// with every one (their newest id alone would not: an id is drawn before
// the station's lock is taken, so two at once may commit in either order).
// Approvals are left out: they change no item.
bool station_marks(central::Database& db, const std::vector<std::string>& stations, int since,
                   std::map<std::string, std::string>* marks, std::string* why) {
  const Rows r = run_prepared(db,
                     "SELECT s.station, format('%s|%s|%s|%s|%s|%s|%s', s.last_record_at, s.time_zone, s.status_in, "
                     "       s.status_out, s.max_shift_hours, s.repeat_seconds, "
                     "       (SELECT format('%s/%s', max(c.id), count(*)) FROM corrections c "
                     "         WHERE c.station = s.station AND c.day >= $2::date)) "
                     "FROM stations s WHERE s.station = ANY($1::text[])",
                     {text_array(stations), date_text(since)});
  if (!r.ok()) {
    *why = "stations' changes: " + r.error();
    return false;
  }
  marks->clear();
  for (int i = 0; i < r.count(); ++i) (*marks)[r.at(i, 0)] = r.at(i, 1);
  return true;
}

bool count_open_items(central::Database& db, const std::vector<const Station*>& stations,
                      const report::Selection& range, std::map<std::string, int>* counts, std::string* why) {
  StationDays days;
  if (!days.read(db, stations, range, why)) return false;
  for (const Station* s : stations) (*counts)[s->id] = 0;
  for (const auto& row : days.rows()) (*counts)[row.station->id] += static_cast<int>(StationDays::open_items(row).size());
  return true;
}

OpenItemCounts::OpenItemCounts(Pool& pool) : pool_(pool) { counter_ = std::thread([this] { counting(); }); }

OpenItemCounts::~OpenItemCounts() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wanted_.notify_one();
  counter_.join();
}

int OpenItemCounts::look(central::Database& db, const std::vector<Station>& stations, int monday, int sunday) {
  std::vector<std::string> ids;
  for (const auto& s : stations) ids.push_back(s.id);
  std::map<std::string, std::string> marks;
  std::string why;
  // Probed before counting: a change after the probe shows at the next look.
  if (!station_marks(db, ids, days_before(monday, kDaysBeforeTheWeek), &marks, &why)) {
    messages::say("open items: " + why);
    return -1;
  }
  int total = 0;
  bool all_known = true;
  std::vector<Wanted> stale;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& s : stations) {
      const std::string& mark = marks[s.id];
      const auto it = known_.find(s.id);
      const bool this_week = it != known_.end() && it->second.week == monday;
      if (this_week && it->second.mark == mark) {
        total += it->second.value;
      } else if (queued_.count(s.id)) {
        if (this_week) total += it->second.value;
        else all_known = false;
      } else {
        stale.push_back({s, mark, monday, sunday});
      }
    }
    if (stale.size() > kCountedOnTheSpot) {
      for (auto& w : stale) {
        const auto it = known_.find(w.station.id);
        if (it != known_.end() && it->second.week == monday) total += it->second.value;
        else all_known = false;
        queued_.insert(w.station.id);
        queue_.push_back(std::move(w));
      }
      wanted_.notify_one();
      return all_known ? total : -1;
    }
  }
  if (!stale.empty()) {
    if (!count_and_keep(db, stale)) return -1;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& w : stale) total += known_[w.station.id].value;
  }
  return all_known ? total : -1;
}

bool OpenItemCounts::count_and_keep(central::Database& db, const std::vector<Wanted>& wanted) {
  std::map<std::pair<int, int>, std::vector<const Station*>> by_week;
  for (const auto& w : wanted) by_week[{w.monday, w.sunday}].push_back(&w.station);
  std::map<std::pair<int, int>, std::map<std::string, int>> counts;
  for (const auto& [week, stations] : by_week) {
    report::Selection range;
    std::tie(range.from, range.to) = week;
    std::string why;
    if (!count_open_items(db, stations, range, &counts[week], &why)) {
      messages::say("open items: " + why);
      return false;
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& w : wanted) known_[w.station.id] = {w.mark, counts[{w.monday, w.sunday}][w.station.id], w.monday};
  return true;
}

void OpenItemCounts::counting() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wanted_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::vector<Wanted> group;
    while (!queue_.empty() && group.size() < kStationsARead) {
      group.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    hold.unlock();
    std::string why;
    if (auto lease = pool_.take(&why)) count_and_keep(*lease, group);
    else messages::say("open items: " + why);
    hold.lock();
    for (const auto& w : group) queued_.erase(w.station.id);
  }
}

}  // namespace web

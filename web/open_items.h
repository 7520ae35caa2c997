// The navigation's count of open items: those of the current week at the
// user's stations, the figure the Exceptions page shows for them.  It is
// kept per station and worked out again only for a station whose records,
// corrections or rules changed since it was last counted, or when the
// week turns; one cheap query a look tells which.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/attendance_views.h"
#include "web/sql.h"

namespace web {

// Per station of `stations`: a text that changes whenever the station's
// open items from `since` (a date key) on may change — its last arrival of
// records, its newest correction of those days, its pairing rules and
// zone.  One query.
bool station_marks(central::Database& db, const std::vector<std::string>& stations, int since,
                   std::map<std::string, std::string>* marks, std::string* why);

// The open items of each of `stations` over `range`, by station id.
bool count_open_items(central::Database& db, const std::vector<const Station*>& stations,
                      const report::Selection& range, std::map<std::string, int>* counts, std::string* why);

class OpenItemCounts {
 public:
  explicit OpenItemCounts(Pool& pool);
  ~OpenItemCounts();
  OpenItemCounts(const OpenItemCounts&) = delete;
  OpenItemCounts& operator=(const OpenItemCounts&) = delete;

  // The open items of `stations` over the week from `monday` to `sunday`
  // (date keys); -1 while it is not known.  A few stations that changed are
  // counted on the spot, so the figure follows a new record at the next
  // look; more are counted on the counting thread meanwhile, and until
  // they are, the figure is the last one known (-1 for a station never
  // counted this week), so that no page waits for hundreds of stations.
  int look(central::Database& db, const std::vector<Station>& stations, int monday, int sunday);

 private:
  struct Known {
    std::string mark;
    int value = 0;
    int week = 0;  // its Monday
  };
  struct Wanted {
    Station station;
    std::string mark;
    int monday, sunday;
  };
  // Counts `wanted` on `db` and keeps the figures; false when they could not be read.
  bool count_and_keep(central::Database& db, const std::vector<Wanted>& wanted);
  void counting();

  Pool& pool_;
  std::mutex lock_;
  std::condition_variable wanted_;
  bool stopping_ = false;
  std::map<std::string, Known> known_;  // by station id
  std::deque<Wanted> queue_;
  std::set<std::string> queued_;  // ids in queue_ or being counted
  std::thread counter_;
};

}  // namespace web

// Ships the records of one station directory to the central database:
// every complete record of every attendance log, once, and the register
// whenever it changes.  Reads only: no lock, no file of its own in the
// directory.  Where each log stands is asked of the database, so a restart
// or a lost machine neither ships twice nor skips.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "central/database.h"

namespace central {

struct ForwarderCounts {
  uint64_t shipped = 0;  // records inserted by this process
  int refused_logs = 0;  // logs no longer shipped (shrunk or rewritten)
};

class Forwarder {
 public:
  // `report` receives one line per problem found in the directory; a pass
  // ends after its current batch once `stopping` says so.
  Forwarder(int dir_fd, std::string station, Database* db, std::function<void(const std::string&)> report,
            std::function<bool()> stopping = [] { return false; });

  // One pass over the directory: ships what is complete.  False (with
  // `*why`) when the database failed; what was committed before stays.
  bool pass(std::string* why);
  // Forgets where the logs stand; the next pass asks the database again
  // (after a reconnect: a commit whose answer was lost is then seen).
  void forget_positions();

  const ForwarderCounts& counts() const { return counts_; }
  static constexpr std::size_t kBatchRows = 5000;

 private:
  struct LogState {
    bool known = false;     // position read from the database
    bool refused = false;   // shrunk or rewritten: not shipped further
    ShippedTail tail;       // last record in the database
    uint64_t scan_from = 0; // where the next read starts (past skipped bytes too)
    uint64_t reported_bad_to = 0;  // unreadable stretches before this were reported
    uint64_t seen_size = UINT64_MAX;
  };
  bool ship_log(const std::string& name, uint64_t size, std::string* why);
  bool flush(std::string* why);
  bool ship_register(std::string* why);
  void refuse(LogState& state, const std::string& name, const std::string& reason);

  int dir_fd_;
  std::string station_;
  Database* db_;
  std::function<void(const std::string&)> report_;
  std::function<bool()> stopping_;
  std::map<std::string, LogState> logs_;
  ForwarderCounts counts_;

  // Rows read but not yet committed, and the positions they reach.
  std::vector<EventRow> rows_;
  struct Reach {
    LogState* state;
    uint64_t scan_from;    // where the log's next read starts once they are in
  };
  std::vector<Reach> reaches_;
  std::vector<LogState*> row_states_;

  std::optional<std::string> register_shipped_;  // register bytes last shipped
};

}  // namespace central

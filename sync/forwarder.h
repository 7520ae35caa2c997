// Ships the records of one station directory to the central database:
// every complete record of every attendance log, once, and the register
// whenever it changes.  Reads only: no lock, no file of its own in the
// directory.  Where each log stands, and a digest of what was shipped of
// it, is kept in the database, so a restart or a lost machine neither
// ships twice nor skips, and a log changed behind what was shipped is
// noticed.
#pragma once

#include <sodium.h>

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
  int refused_logs = 0;  // logs not shipped further (shrunk, rewritten, or refused before)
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
  // Ships what changed in the logs named (file names as stored, from the
  // directory's change events); a name it does not know yet, or the
  // register's, makes it a whole pass.
  bool pass_changed(const std::vector<std::string>& names, std::string* why);
  // Forgets where the logs stand; the next pass asks the database again
  // and checks each log against its digest (after a reconnect, so that a
  // commit whose answer was lost is seen; and once a day).
  void forget_positions();
  // Asks the database again about the refused logs only: one re-admitted
  // meanwhile is shipped again.
  bool recheck_refused(std::string* why);
  // The directory that shipped as this station before, when another one.
  void set_previous_directory(std::string directory) { previous_directory_ = std::move(directory); }

  // Records of the logs not yet in the database, as far as known.
  uint64_t waiting_records();

  const ForwarderCounts& counts() const { return counts_; }
  static constexpr std::size_t kBatchRows = 5000;

 private:
  struct LogState {
    std::string utf8;        // the log's name in the database
    bool known = false;      // position read from the database and checked
    bool refused = false;    // not shipped further
    int generation = 0;
    uint64_t shipped_to = 0;       // end of the last record in the database
    crypto_hash_sha256_state hashed;  // the log's bytes [0, shipped_to)
    uint64_t pending_to = 0;       // end of the last record read but not yet committed
    crypto_hash_sha256_state pending;  // the log's bytes [0, pending_to)
    uint64_t scan_from = 0;  // where the next read starts (past skipped bytes too)
    uint64_t reported_bad_to = 0;  // unreadable stretches before this were reported
    bool digest_to_store = false;  // checked by its last record only: its digest goes in with the next batch
  };
  bool load_positions(std::string* why);
  bool check_log(LogState& state, const std::string& name, int fd, uint64_t size);
  bool ship_log(const std::string& name, std::string* why);
  bool flush(std::string* why);
  bool ship_register(std::string* why);
  void refuse(LogState& state, const std::string& name, const std::string& reason);

  int dir_fd_;
  std::string station_;
  Database* db_;
  std::function<void(const std::string&)> report_;
  std::function<bool()> stopping_;
  std::map<std::string, LogState> logs_;  // by file name as stored
  std::map<std::string, LogPosition> positions_;  // by UTF-8 name, as last read
  bool positions_loaded_ = false;
  ForwarderCounts counts_;
  std::string previous_directory_;

  // Rows read but not yet committed, the logs they belong to, and where
  // each log's next read starts once they are in.
  std::vector<EventRow> rows_;
  std::vector<LogState*> touched_;
  struct Reach {
    LogState* state;
    uint64_t scan_from;
  };
  std::vector<Reach> reaches_;

  std::optional<std::string> register_shipped_;  // register bytes last shipped
  bool register_missing_reported_ = false;
};

}  // namespace central

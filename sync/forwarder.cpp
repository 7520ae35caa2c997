/*
 * Reads a station directory and sends its register and the new records of its logs to the central
 * database. A pass loads the stored positions, ships the register, then lets ship_log collect rows
 * log by log; flush sends them when a batch is full and at the end of the pass. Each log has a
 * committed state (`hashed`, `shipped_to`) and a read-ahead state (`pending`, `pending_to`), and
 * only a successful flush turns the second into the first. Methods with a `why` return false for
 * database failures alone; trouble with a file is reported and the pass goes on.
 */
#include "sync/forwarder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "attendance/cp437.h"
#include "attendance/log_listing.h"
#include "attendance/log_reader.h"
#include "files/files.h"
#include "stationdir/station_dir.h"

namespace central {

namespace {

// The register is small; anything far larger is not one.
constexpr std::size_t kMaxRegisterBytes = 64u << 20;

// A field of a register record: its text up to the first NUL.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  // A field filled to its last byte has no NUL, so the array's size ends the search too.
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

std::string local_time_text(const attendance::LocalDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// Whole file, read-only, never through a link.  nullopt when missing.
std::optional<std::string> read_small_file(int dir_fd, const char* name, std::string* error) {
  // The result has three cases: bytes, nullopt with `*error` empty for a missing file, and nullopt
  // with a text for one that cannot be used. `*error` has to be empty on entry, because the end of
  // the function tests it.
  std::string unused;
  const int fd = files::open_regular_fd(files::Dir::borrow(dir_fd), name, &unused);
  if (fd < 0) {
    if (errno == EISDIR || errno == EINVAL) *error = "not a regular file of at most 64 MiB";
    else if (errno != ENOENT) *error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRegisterBytes) {
    *error = "not a regular file of at most 64 MiB";
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() > kMaxRegisterBytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = std::strerror(errno);
    break;
  }
  ::close(fd);
  if (!error->empty()) return std::nullopt;
  return bytes;
}

// The SHA-256 of `state` as it stands, leaving it to go on.
std::string digest_of(const crypto_hash_sha256_state& state) {
  // The final step of the hash uses up the state it works on, so it gets a copy and the running
  // hash can take further bytes.
  crypto_hash_sha256_state copy = state;
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&copy, out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Adds the file's bytes [from, to) to `state`.  False when they cannot all
// be read.
bool hash_range(int fd, uint64_t from, uint64_t to, crypto_hash_sha256_state* state) {
  static thread_local std::string buffer(1 << 20, '\0');
  while (from < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(to - from, buffer.size()));
    // pread leaves the descriptor's own read position alone. A range of 2.5 MiB takes at least
    // three reads through the 1 MiB buffer; meeting the end of the file before `to` gives false,
    // and `state` may then hold part of the range.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    crypto_hash_sha256_update(state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(n));
    from += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

Forwarder::Forwarder(int dir_fd, std::string station, Database* db, std::function<void(const std::string&)> report,
                     std::function<bool()> stopping)
    : dir_fd_(dir_fd),
      station_(std::move(station)),
      db_(db),
      report_(std::move(report)),
      stopping_(std::move(stopping)) {
  // sodium_init returns 1 when the library was started before, so only a negative value is a
  // failure.
  if (sodium_init() < 0) report_("cannot start libsodium");
}

void Forwarder::forget_positions() {
  // The entries stay, and with them `refused` and `reported_bad_to`: a refused log stays refused,
  // and a bad stretch is not reported a second time. Dropping the register copy makes the next
  // pass send the register again.
  for (auto& [name, state] : logs_) state.known = false;
  positions_loaded_ = false;
  register_shipped_.reset();
}

bool Forwarder::load_positions(std::string* why) {
  if (positions_loaded_) return true;
  if (!db_->log_positions(station_, &positions_, why)) return false;
  positions_loaded_ = true;
  return true;
}

bool Forwarder::recheck_refused(std::string* why) {
  bool any = false;
  for (const auto& [name, state] : logs_) any = any || state.refused;
  if (!any) return true;
  // Read into a map of its own, so the positions of the other logs stay as they were.
  std::map<std::string, LogPosition> now;
  if (!db_->log_positions(station_, &now, why)) return false;
  for (auto& [name, state] : logs_) {
    if (!state.refused) continue;
    auto it = now.find(state.utf8);
    // A log the database does not list stays refused; its refusal may have failed to be recorded.
    if (it == now.end() || it->second.refused) continue;
    // Re-admitted: checked and shipped again from what the database holds.
    state.refused = false;
    state.known = false;
    --counts_.refused_logs;
    // check_log looks in `positions_`, not in the database, so the old entry has to be replaced or
    // the log would be judged by outdated values.
    positions_[state.utf8] = it->second;
  }
  return true;
}

void Forwarder::refuse(LogState& state, const std::string& name, const std::string& reason) {
  // Marked in memory first: ship_log then skips the log whatever becomes of the database call
  // below.
  state.refused = true;
  ++counts_.refused_logs;
  std::string why = reason;
  if (!previous_directory_.empty())
    why += " (station id already shipped by another directory: " + previous_directory_ + ")";
  report_(attendance::to_utf8(name) + ": " + why + "; this log is not shipped further (kadrun sync --readmit)");
  std::string ignored;
  // The refusal is kept in the database, for the station's status; when
  // that fails the log is refused all the same.
  if (!db_->refuse_log(station_, state.utf8, why, &ignored)) report_("cannot record the refusal: " + ignored);
}

bool Forwarder::pass(std::string* why) {
  // Positions come first, because check_log compares each log with them.
  if (!load_positions(why)) return false;
  if (!ship_register(why)) return false;
  attendance::LogListing listing;
  std::string error;
  if (!attendance::list_logs(dir_fd_, &listing, &error)) {
    report_("cannot list the station directory: " + error);
    // True, since false would tell the caller that the database failed.
    return true;
  }
  for (const attendance::LogFile& log : listing.logs) {
    // Stopping ends the reading only; the rows collected so far still go out with the flush below.
    if (stopping_()) break;
    if (!ship_log(log.name, why)) return false;
  }
  return flush(why);
}

bool Forwarder::pass_changed(const std::vector<std::string>& names, std::string* why) {
  if (!positions_loaded_) return pass(why);
  // Looks for unknown names before any log is read, so the change to a whole pass happens with no
  // rows collected. If both register names are in the list, the second call finds the same bytes
  // and writes nothing.
  for (const std::string& name : names) {
    if (name == stationdir::kRegisterFile || name == stationdir::kScratchFile) {
      if (!ship_register(why)) return false;
      continue;
    }
    if (logs_.count(name) == 0) return pass(why);
  }
  for (const std::string& name : names) {
    if (stopping_()) break;
    if (name == stationdir::kRegisterFile || name == stationdir::kScratchFile) continue;
    if (!ship_log(name, why)) return false;
  }
  return flush(why);
}

bool Forwarder::ship_register(std::string* why) {
  std::string error;
  std::optional<std::string> bytes = read_small_file(dir_fd_, stationdir::kRegisterFile, &error);
  if (!error.empty()) {
    report_(std::string(stationdir::kRegisterFile) + ": " + error);
    return true;
  }
  if (!bytes) {
    // Only a register that was read replaces the central one: a missing
    // file (between the two steps of a delete, or moved away) says nothing
    // about who is registered.
    if (!register_missing_reported_ &&
        ::faccessat(dir_fd_, stationdir::kScratchFile, F_OK, AT_SYMLINK_NOFOLLOW) != 0)
      report_(std::string(stationdir::kRegisterFile) + ": missing; the central register is left as it was");
    register_missing_reported_ = true;
    return true;
  }
  // Once the register has been read, a later disappearance can be reported anew.
  register_missing_reported_ = false;
  // Compares all bytes, so an event without a change costs a file read but no transaction.
  if (register_shipped_ && *register_shipped_ == *bytes) return true;
  std::vector<EmployeeRow> rows;
  constexpr std::size_t kRecord = sizeof(stationdir::RegisterEntry);
  // An incomplete record at the end is left out: 60 bytes give two records, at positions 1 and 2,
  // and the last 8 bytes are ignored.
  for (std::size_t at = 0; at + kRecord <= bytes->size(); at += kRecord) {
    stationdir::RegisterEntry rec;
    std::memcpy(&rec, bytes->data() + at, kRecord);
    rows.push_back({static_cast<int>(at / kRecord + 1), attendance::to_utf8(field_text(rec.stno)),
                    attendance::to_utf8(field_text(rec.name))});
  }
  if (!db_->replace_employees(station_, rows, why)) return false;
  // Kept only after the database took the rows; after a failure the next call tries again.
  register_shipped_ = std::move(*bytes);
  return true;
}

// The log against what the database holds of it: never shorter, and its
// shipped bytes as they were (by digest; by the last record for a log
// shipped before digests were kept).  False when it was refused.
bool Forwarder::check_log(LogState& state, const std::string& name, int fd, uint64_t size) {
  // Set before any check, since refuse() and the reports use this name.
  state.utf8 = attendance::to_utf8(name);
  LogPosition position;
  if (auto it = positions_.find(state.utf8); it != positions_.end()) position = it->second;
  state.generation = position.generation;
  state.shipped_to = position.shipped_to;
  state.digest_to_store = false;
  crypto_hash_sha256_init(&state.hashed);
  if (position.refused) {
    if (!state.refused) {
      state.refused = true;
      ++counts_.refused_logs;
      report_(state.utf8 + ": refused earlier; not shipped until re-admitted (kadrun sync --readmit)");
    }
    return false;
  }
  if (size < position.shipped_to) {
    refuse(state, name,
           "shrank to " + std::to_string(size) + " bytes, but " + std::to_string(position.shipped_to) +
               " bytes of it were shipped");
    return false;
  }
  // Reads the whole shipped part once per check. A failed read also returns false but does not
  // refuse the log: `known` stays false, so a later pass checks it from the start.
  if (!hash_range(fd, 0, position.shipped_to, &state.hashed)) {
    report_(state.utf8 + ": cannot read: " + std::strerror(errno));
    return false;
  }
  if (!position.digest.empty()) {
    if (digest_of(state.hashed) != position.digest) {
      refuse(state, name,
             "its first " + std::to_string(position.shipped_to) +
                 " bytes, shipped before, read differently now (a record was changed)");
      return false;
    }
  } else if (position.has_last) {
    std::string now(position.last_raw.size(), '\0');
    // A short read counts as a difference, just like changed bytes.
    const ssize_t n = ::pread(fd, now.data(), now.size(), static_cast<off_t>(position.last_offset));
    if (n != static_cast<ssize_t>(now.size()) || now != position.last_raw) {
      refuse(state, name,
             "the record shipped from byte " + std::to_string(position.last_offset) + " reads differently now");
      return false;
    }
    // ship_log puts such a log on the touched list even without new records, so that flush stores
    // its digest.
    state.digest_to_store = true;
  }
  // Reading ahead continues from the checked prefix, so the next digest covers the log from byte
  // 0.
  state.pending = state.hashed;
  state.pending_to = state.shipped_to;
  if (state.scan_from < state.shipped_to) state.scan_from = state.shipped_to;
  state.known = true;
  return true;
}

bool Forwarder::ship_log(const std::string& name, std::string* why) {
  // `touched_` and `reaches_` keep pointers to this entry until the flush. That works because a
  // std::map does not move its entries when others are added.
  LogState& state = logs_[name];
  if (state.refused) return true;
  std::string unused;
  const int fd = files::open_regular_fd(files::Dir::borrow(dir_fd_), name.c_str(), &unused);
  if (fd < 0) return true;  // gone since the listing, or no regular file now: nothing to ship
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return true;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!state.known) {
    // Starts over so that check_log can raise it to the shipped end. Bad stretches after that
    // point are read again, but `reported_bad_to` keeps them from being reported twice.
    state.scan_from = 0;
    if (!check_log(state, name, fd, size)) {
      ::close(fd);
      return true;
    }
    if (state.digest_to_store) touched_.push_back(&state);
  } else if (size < state.pending_to) {
    // A log only grows; one that shrank was rewritten.
    ::close(fd);
    refuse(state, name,
           "shrank to " + std::to_string(size) + " bytes, but " + std::to_string(state.pending_to) +
               " bytes of it were read");
    return true;
  }
  // Nothing was added since the last read. `scan_from` may lie beyond `shipped_to`, when skipped
  // bytes follow the last record.
  if (size <= state.scan_from) {
    ::close(fd);
    return true;
  }
  attendance::LogReader reader(fd, name, state.scan_from);
  attendance::Record record;
  attendance::Unreadable bad;
  std::string error;
  for (;;) {
    const attendance::Step step = reader.next(&record, &bad, &error);
    if (step == attendance::Step::record) {
      // The digest covers every byte up to the record, a skipped stretch
      // before it too.
      if (record.offset > state.pending_to && !hash_range(fd, state.pending_to, record.offset, &state.pending)) {
        report_(state.utf8 + ": cannot read: " + std::strerror(errno));
        return true;
      }
      crypto_hash_sha256_update(&state.pending, reinterpret_cast<const unsigned char*>(record.raw.data()),
                                record.raw.size());
      state.pending_to = record.offset + record.length;
      // Only avoids repeats in a row; flush leaves out the remaining ones by name.
      if (touched_.empty() || touched_.back() != &state) touched_.push_back(&state);
      rows_.push_back({state.utf8, record.offset, record.length, std::string(record.raw), record.staff,
                       attendance::to_utf8(record.name), attendance::bay_text(record.bay), record.status,
                       local_time_text(record.when)});
      if (rows_.size() >= kBatchRows) {
        // The log is not finished, so its next read starts right after this record, not at the
        // reader's end position.
        reaches_.push_back({&state, state.pending_to});
        if (!flush(why)) return false;
        if (stopping_()) return true;  // the rest waits for the next start
      }
    } else if (step == attendance::Step::unreadable) {
      // A stretch of 10 bytes at 50 is reported as "bytes 50 to 59" and moves the mark to 60.
      if (bad.offset >= state.reported_bad_to) {
        report_(state.utf8 + ": bytes " + std::to_string(bad.offset) + " to " +
                std::to_string(bad.offset + bad.length - 1) + " are not records; skipped");
        state.reported_bad_to = bad.offset + bad.length;
      }
    } else if (step == attendance::Step::error) {
      report_(state.utf8 + ": cannot read: " + error);
      return true;
    } else {
      // Only noted here; flush applies it once the rows are in. Moving `scan_from` at once would
      // skip those records if the database failed.
      reaches_.push_back({&state, reader.resume_offset()});
      return true;
    }
  }
}

bool Forwarder::flush(std::string* why) {
  // With nothing to store the database is not asked; the read positions still move, past bad
  // stretches for example.
  if (rows_.empty() && touched_.empty()) {
    for (const Reach& reach : reaches_)
      if (reach.state->scan_from < reach.scan_from) reach.state->scan_from = reach.scan_from;
    reaches_.clear();
    return true;
  }
  std::vector<LogReach> log_reaches;
  for (LogState* state : touched_) {
    bool listed = false;
    for (const LogReach& r : log_reaches) listed = listed || r.log == state->utf8;
    // One entry per log, with the end and digest of all that was read of it. They go in the same
    // call as the rows, so the stored position matches the stored records.
    if (!listed) log_reaches.push_back({state->utf8, state->generation, state->pending_to, digest_of(state->pending)});
  }
  if (!db_->ship_events(station_, rows_, 0, rows_.size(), log_reaches, why)) {
    // After a failure it is open whether the commit went through. The batch is dropped and the
    // positions are forgotten, so the next pass asks the database and reads again from there.
    rows_.clear();
    touched_.clear();
    reaches_.clear();
    forget_positions();
    return false;
  }
  for (LogState* state : touched_) {
    // The database now holds what was read ahead, so it becomes the committed state.
    state->hashed = state->pending;
    state->shipped_to = state->pending_to;
    state->digest_to_store = false;
    if (state->scan_from < state->shipped_to) state->scan_from = state->shipped_to;
  }
  for (const Reach& reach : reaches_)
    if (reach.state->scan_from < reach.scan_from) reach.state->scan_from = reach.scan_from;
  counts_.shipped += rows_.size();
  rows_.clear();
  touched_.clear();
  reaches_.clear();
  return true;
}

uint64_t Forwarder::waiting_records() {
  uint64_t waiting = 0;
  attendance::LogListing listing;
  std::string error;
  if (!attendance::list_logs(dir_fd_, &listing, &error)) return 0;
  for (const attendance::LogFile& log : listing.logs) {
    // Uses find, not [], which would add an entry and make pass_changed take an unread log for a
    // known one.
    auto it = logs_.find(log.name);
    if (it != logs_.end() && it->second.refused) continue;
    // A log not yet checked counts from its first byte, so the number may include records the
    // database already has.
    const uint64_t from = it != logs_.end() && it->second.known ? it->second.shipped_to : 0;
    std::unique_ptr<attendance::LogReader> reader = attendance::LogReader::open(dir_fd_, log.name, from, &error);
    if (!reader) continue;
    attendance::Record record;
    attendance::Unreadable bad;
    // Goes past unreadable stretches without counting them; an error ends this log and keeps what
    // was counted.
    for (attendance::Step step; (step = reader->next(&record, &bad, &error)) != attendance::Step::end &&
                                step != attendance::Step::error;)
      if (step == attendance::Step::record) ++waiting;
  }
  return waiting;
}

}  // namespace central

/*
 * Each pass sends the register first and then the new part of each listed log, with the database's
 * answer deciding where a log's reading starts. Rows from several logs collect in one shared
 * batch, and flush alone moves the positions forward, after the insert has succeeded. A false
 * return therefore stands for a database failure, while trouble in the directory is reported and
 * the pass carries on. After such a failure the caller has to reconnect and call forget_positions
 * before the next pass.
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
#include "stationdir/station_dir.h"

namespace central {

namespace {

// The register is small; anything far larger is not one.
constexpr std::size_t kMaxRegisterBytes = 64u << 20;
constexpr std::size_t kRegisterRecord = 26, kStnoField = 6, kNameField = 20;

// Stops at the first NUL or at the full width, so a field without a NUL is taken whole and the
// next field is never read.
std::string field_text(const char* bytes, std::size_t width) {
  std::size_t n = 0;
  while (n < width && bytes[n] != '\0') ++n;
  return std::string(bytes, n);
}

std::string local_time_text(const attendance::LocalDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// Whole file, read-only, never through a link.  nullopt when missing.
std::optional<std::string> read_small_file(int dir_fd, const char* name, std::string* error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the type check below then turns
  // it away.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) *error = std::strerror(errno);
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
  // The error text alone separates a failed read from a missing file, so it must be empty on
  // entry.
  if (!error->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

Forwarder::Forwarder(int dir_fd, std::string station, Database* db, std::function<void(const std::string&)> report,
                     std::function<bool()> stopping)
    : dir_fd_(dir_fd),
      station_(std::move(station)),
      db_(db),
      report_(std::move(report)),
      stopping_(std::move(stopping)) {}

// Refused logs stay refused, since a new connection does not undo a rewrite. Dropping the register
// copy makes the next pass send the register again even if it is unchanged.
void Forwarder::forget_positions() {
  for (auto& [name, state] : logs_) {
    if (!state.refused) state.known = false;
  }
  register_shipped_.reset();
}

void Forwarder::refuse(LogState& state, const std::string& name, const std::string& reason) {
  state.refused = true;
  ++counts_.refused_logs;
  report_(attendance::to_utf8(name) + ": " + reason + "; this log is not shipped further");
}

bool Forwarder::pass(std::string* why) {
  if (!ship_register(why)) return false;
  attendance::LogListing listing;
  std::string error;
  if (!attendance::list_logs(dir_fd_, &listing, &error)) {
    report_("cannot list the station directory: " + error);
    // True although nothing was listed: false would make the caller drop a working connection.
    return true;
  }
  for (const attendance::LogFile& log : listing.logs) {
    // Leaves the loop instead of returning, so that rows already gathered still reach the flush
    // below.
    if (stopping_()) break;
    if (!ship_log(log.name, log.size, why)) return false;
  }
  // Sends what is left under a full batch: of 12000 new rows, two batches of 5000 go out during
  // the reading and 2000 here.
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
    // Between the two steps of a delete the register is briefly missing
    // while its rewrite exists; it is shipped once the rewrite is in place.
    if (::faccessat(dir_fd_, stationdir::kScratchFile, F_OK, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // A register that is really gone counts as empty, so the station's employees are replaced by
    // an empty list.
    bytes = std::string();
  }
  if (register_shipped_ && *register_shipped_ == *bytes) return true;
  std::vector<EmployeeRow> rows;
  // Only whole records count: 60 bytes give records at 0 and 26, numbered 1 and 2, and the last 8
  // bytes are left out.
  for (std::size_t at = 0; at + kRegisterRecord <= bytes->size(); at += kRegisterRecord) {
    const char* rec = bytes->data() + at;
    rows.push_back({static_cast<int>(at / kRegisterRecord + 1), attendance::to_utf8(field_text(rec, kStnoField)),
                    attendance::to_utf8(field_text(rec + kStnoField, kNameField))});
  }
  if (!db_->replace_employees(station_, rows, why)) return false;
  // Remembered only after the database took the rows; after a failure the comparison above still
  // differs and the register is sent again.
  register_shipped_ = std::move(*bytes);
  return true;
}

bool Forwarder::ship_log(const std::string& name, uint64_t, std::string* why) {
  // The first sight of a name creates its state. Map entries do not move when others are added, so
  // the pointers queued below stay valid until the flush.
  LogState& state = logs_[name];
  if (state.refused) return true;
  if (!state.known) {
    if (!db_->shipped_tail(station_, attendance::to_utf8(name), &state.tail, why)) return false;
    state.known = true;
    state.scan_from = state.tail.end();
  }
  const int fd = ::openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;  // gone since the listing: nothing to ship
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return true;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // A log only grows.  One that shrank, or whose last shipped record now
  // reads differently, was rewritten: what is in the database no longer
  // describes it, so nothing more of it is shipped.
  if (size < state.tail.end()) {
    ::close(fd);
    refuse(state, name,
           "shrank to " + std::to_string(size) + " bytes, but " + std::to_string(state.tail.end()) +
               " bytes of it were shipped");
    return true;
  }
  if (state.tail.any) {
    std::string now(state.tail.raw.size(), '\0');
    // A short read counts as a difference too. This runs before the size check below, so a rewrite
    // that left the size unchanged is still noticed if it altered the last shipped record.
    const ssize_t n = ::pread(fd, now.data(), now.size(), static_cast<off_t>(state.tail.offset));
    if (n != static_cast<ssize_t>(now.size()) || now != state.tail.raw) {
      ::close(fd);
      refuse(state, name,
             "the record shipped from byte " + std::to_string(state.tail.offset) + " reads differently now");
      return true;
    }
  }
  state.seen_size = size;
  if (size <= state.scan_from) {
    ::close(fd);
    return true;
  }
  attendance::LogReader reader(fd, name, state.scan_from);
  const std::string log_utf8 = attendance::to_utf8(name);
  attendance::Record record;
  attendance::Unreadable bad;
  std::string error;
  for (;;) {
    const attendance::Step step = reader.next(&record, &bad, &error);
    if (step == attendance::Step::record) {
      // The raw bytes travel with the row because flush keeps those of the last one as the log's
      // new tail, for comparison in later passes.
      rows_.push_back({log_utf8, record.offset, record.length, std::string(record.raw), record.staff,
                       attendance::to_utf8(record.name), attendance::bay_text(record.bay), record.status,
                       local_time_text(record.when)});
      row_states_.push_back(&state);
      if (rows_.size() >= kBatchRows) {
        if (!flush(why)) return false;
        if (stopping_()) return true;  // the rest waits for the next start
      }
    } else if (step == attendance::Step::unreadable) {
      // The mark outlives forget_positions, which sends the scan back to the last shipped record.
      // A stretch at 120 of length 30 is reported as bytes 120 to 149 and sets the mark to 150, so
      // meeting it again stays silent.
      if (bad.offset >= state.reported_bad_to) {
        report_(log_utf8 + ": bytes " + std::to_string(bad.offset) + " to " +
                std::to_string(bad.offset + bad.length - 1) + " are not records; skipped");
        state.reported_bad_to = bad.offset + bad.length;
      }
    } else if (step == attendance::Step::error) {
      report_(log_utf8 + ": cannot read: " + error);
      // No reach is queued, but rows read before the error stay in the batch; once they are in,
      // the next pass resumes after the last of them.
      return true;
    } else {
      // The resume offset may lie beyond the last record when unreadable bytes were skipped. It
      // waits for the flush, because moving the position now would lose the queued rows if the
      // insert failed.
      reaches_.push_back({&state, reader.resume_offset()});
      return true;
    }
  }
}

bool Forwarder::flush(std::string* why) {
  if (!rows_.empty() && !db_->insert_events(station_, rows_, 0, rows_.size(), why)) {
    // The positions have not moved, so these rows will be read again; keeping them here would
    // queue them twice.
    rows_.clear();
    row_states_.clear();
    reaches_.clear();
    return false;
  }
  // The rows of one log are in file order, so its last row wins: after rows at 0, 40 and 80 the
  // tail is the one at 80.
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    LogState* state = row_states_[i];
    state->tail.any = true;
    state->tail.offset = rows_[i].offset;
    state->tail.raw = std::move(rows_[i].raw);
    if (state->scan_from < state->tail.end()) state->scan_from = state->tail.end();
  }
  for (const Reach& reach : reaches_)
    if (reach.state->scan_from < reach.scan_from) reach.state->scan_from = reach.scan_from;
  counts_.shipped += rows_.size();
  rows_.clear();
  row_states_.clear();
  reaches_.clear();
  return true;
}

}  // namespace central

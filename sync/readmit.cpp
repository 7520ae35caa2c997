/*
 * Reads a log from its start, counts its records against those the database has stored, and ships
 * the ones left over as a new generation. The log is open twice: the reader yields records, and a
 * plain descriptor feeds a running SHA-256 over the same bytes. One transaction spans everything
 * after the two opens, so the new generation and the shipped batches take effect together or not
 * at all.
 */
#include "sync/readmit.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "attendance/cp437.h"
#include "attendance/log_reader.h"
#include "files/files.h"

namespace central {

namespace {

std::string local_time_text(const attendance::LocalDateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

constexpr std::size_t kBatchRows = 5000;

}  // namespace

bool readmit_log(int dir_fd, const std::string& station, const std::string& name, Database* db,
                 Readmission* outcome, std::string* why) {
  *outcome = Readmission{};
  if (sodium_init() < 0) {
    *why = "cannot start libsodium";
    return false;
  }
  std::unique_ptr<attendance::LogReader> reader = attendance::LogReader::open(dir_fd, name, 0, why);
  if (!reader) return false;
  std::string refused;
  const int fd = files::open_regular_fd(files::Dir::borrow(dir_fd), name.c_str(), &refused);
  if (fd < 0) {
    *why = errno == EISDIR || errno == EINVAL ? refused : std::string(std::strerror(errno));
    return false;
  }
  const std::string log = attendance::to_utf8(name);
  if (!db->exec("re-admit the log", "BEGIN", why)) {
    ::close(fd);
    return false;
  }
  // What is stored, as a count per record's bytes: a record found in the
  // log as it is now that is stored already is not shipped again, however
  // its place in the file moved.
  std::vector<std::string> stored;
  // Counts and not a set, because equal records may occur more than once: with A stored twice and
  // present three times in the log, the first two are found again and the third is fresh.
  std::unordered_map<std::string, uint64_t> left;
  bool ok = db->log_records(station, log, &stored, why);
  if (ok) {
    outcome->stored_before = stored.size();
    for (std::string& raw : stored) ++left[std::move(raw)];
  }
  std::vector<EventRow> fresh;
  uint64_t end = 0;
  attendance::Record record;
  attendance::Unreadable bad;
  std::string error;
  for (attendance::Step step; ok && (step = reader->next(&record, &bad, &error)) != attendance::Step::end;) {
    if (step == attendance::Step::error) {
      *why = log + ": cannot read: " + error;
      ok = false;
      break;
    }
    if (step != attendance::Step::record) continue;
    // Moved for every readable record, stored or fresh, so the last batch's digest also covers
    // stored records that follow the last fresh one. Unreadable stretches do not move it.
    end = record.offset + record.length;
    auto it = left.find(std::string(record.raw));
    if (it != left.end() && it->second > 0) {
      --it->second;
      ++outcome->found_again;
      continue;
    }
    fresh.push_back({log, record.offset, record.length, std::string(record.raw), record.staff,
                     attendance::to_utf8(record.name), attendance::bay_text(record.bay), record.status,
                     local_time_text(record.when)});
  }
  outcome->shipped_new = fresh.size();
  // Has to come before the batches: it yields the generation number they are shipped under.
  ok = ok && db->readmit_log(station, log, outcome->found_again, outcome->shipped_new, &outcome->generation, why);
  // The new generation's digest runs over the log's bytes up to each
  // batch's last record, as the forwarder's will go on from there.
  crypto_hash_sha256_state hashed;
  crypto_hash_sha256_init(&hashed);
  uint64_t hashed_to = 0;
  std::string buffer(1 << 16, '\0');
  // Carries the hash on from `hashed_to` and never goes back, so callers must ask for ascending
  // offsets. False when a read fails or the file ends before `to`.
  auto hash_to = [&](uint64_t to) {
    while (hashed_to < to) {
      const ssize_t n = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), to - hashed_to),
                                static_cast<off_t>(hashed_to));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      crypto_hash_sha256_update(&hashed, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(n));
      hashed_to += static_cast<uint64_t>(n);
    }
    return true;
  };
  // Finalising uses up a state, so it is done on a copy and the running hash can go on to the next
  // batch.
  auto digest = [&] {
    crypto_hash_sha256_state copy = hashed;
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&copy, out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  };
  // With 12000 fresh records the ranges are 0 to 5000, 5000 to 10000 and 10000 to 12000; the first
  // two reach to their last record's end, the last one to `end`.
  for (std::size_t first = 0; ok && first < fresh.size(); first += kBatchRows) {
    const std::size_t last = std::min(fresh.size(), first + kBatchRows);
    const uint64_t reach = last == fresh.size() ? end : fresh[last - 1].offset + fresh[last - 1].length;
    if (!hash_to(reach)) {
      *why = log + ": cannot read: " + std::strerror(errno);
      ok = false;
      break;
    }
    ok = db->ship_events(station, fresh, first, last, {{log, outcome->generation, reach, digest()}}, why);
  }
  if (ok && fresh.empty()) {
    // Nothing new: the new generation still starts where the log ends.
    ok = hash_to(end);
    if (!ok) *why = log + ": cannot read: " + std::strerror(errno);
    ok = ok && db->ship_events(station, fresh, 0, 0, {{log, outcome->generation, end, digest()}}, why);
  }
  ::close(fd);
  if (!ok) {
    // The rollback's own error goes to `ignored`, so `why` keeps the first cause.
    std::string ignored;
    if (db->in_transaction()) db->exec("re-admit the log", "ROLLBACK", &ignored);
    return false;
  }
  return db->exec("re-admit the log", "COMMIT", why);
}

}  // namespace central

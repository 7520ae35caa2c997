/*
 * Works directly on the register file, holding no state between calls. Lookup and deletion stream
 * whole records through a RegisterReader, which fetches them in batches and reports a read error
 * only through failed(), so each loop over next() must be followed by that check. Appending goes
 * straight to the durable append, and the two damage checks look only at the file's size. Deletion
 * writes the surviving records to the scratch file and puts it in the register's place as its last
 * step, so a failure before that leaves the register as it was.
 */
#include "register/register_file.h"

#include <cerrno>
#include <cstring>

#include "host/files.h"
#include "stationdir/station_dir.h"

// Overwrites the last byte of each field with NUL: six staff-number bytes without a NUL come back
// as a text of five.
logging terminated(const logging& raw) {
  logging t = raw;
  t.stno[sizeof t.stno - 1] = '\0';
  t.name[sizeof t.name - 1] = '\0';
  return t;
}

// Reads at most five bytes of the field, so a raw record compares as its terminated() copy would.
// The lengths must agree as well, or "1" would match a record holding "12".
bool same_stno(const logging& rec, const char* stno) {
  const std::size_t n = strnlen(rec.stno, sizeof rec.stno - 1);
  return std::strlen(stno) == n && std::memcmp(rec.stno, stno, n) == 0;
}

bool is_plain_log_name(const char* name) {
  return name != nullptr && stationdir::is_log_name(name);
}

RegisterReader::~RegisterReader() {
  if (fp_) std::fclose(fp_);
}

bool RegisterReader::open(std::string* error) {
  if (error) error->clear();
  std::string why;
  fp_ = files::open_for_reading(kRegisterFile, &why);
  if (fp_ == nullptr) {
    // An absent file leaves `error` empty and sets only missing_; delete_staff relies on that to
    // tell it from a failure.
    missing_ = errno == ENOENT;
    if (!missing_ && error) *error = std::string("cannot read ") + kRegisterFile + ": " + why;
    return false;
  }
  return true;
}

bool RegisterReader::next(logging* raw) {
  if (fp_ == nullptr) return false;
  // Both counters start at 0, so the first call fills the batch too.
  if (next_ == have_) {
    if (at_end_) return false;
    // Only whole records count: a trailing piece is left unread.
    have_ = static_cast<int>(std::fread(batch_, sizeof batch_[0], kBatch, fp_));
    next_ = 0;
    // A short count means the end or a read error. The records that did arrive are still handed
    // out, so failed() may already be true while next() goes on succeeding.
    if (have_ < kBatch) {
      at_end_ = true;
      failed_ = std::ferror(fp_) != 0;
    }
    if (have_ == 0) return false;
  }
  *raw = batch_[next_++];
  return true;
}

Lookup lookup_staff(const char* stno, logging* rec, int* position, std::string* error) {
  RegisterReader reader;
  // A register that cannot be opened is a failure, never "not found": the
  // caller may be about to add a duplicate.
  if (!reader.open(error)) return reader.missing() ? Lookup::not_found : Lookup::unreadable;
  logging l;
  int k = 0;
  while (reader.next(&l)) {
    ++k;
    if (same_stno(l, stno)) {
      *rec = terminated(l);
      *position = k;
      return Lookup::found;
    }
  }
  // Reached only without a match; a record found before the read error still counts as found.
  if (reader.failed()) {
    if (error) *error = std::string("cannot read ") + kRegisterFile + ": read error";
    return Lookup::unreadable;
  }
  return Lookup::not_found;
}

bool append_record(const logging& rec, std::string* error, bool* damaged) {
  std::string why;
  const files::Append result = files::append_durably(kRegisterFile, &rec, sizeof rec, sizeof rec, &why);
  if (damaged) *damaged = result == files::Append::misaligned;
  if (result != files::Append::stored && error) *error = std::string(kRegisterFile) + ": " + why;
  return result == files::Append::stored;
}

// False also when the size cannot be had, so an unreadable register is not called damaged here;
// the ADD dialog learns of it from lookup_staff.
bool register_damaged() {
  off_t size = 0;
  return files::regular_file_size(kRegisterFile, &size, nullptr) && size % sizeof(logging) != 0;
}

std::string register_problem() {
  off_t size = 0;
  std::string why;
  if (!files::regular_file_size(kRegisterFile, &size, &why)) {
    // No reason given is taken to mean that there is no register yet.
    if (why.empty()) return "";
    return std::string("cannot read the employee register ") + kRegisterFile + ": " + why +
           "; frames are dropped and ADD is refused until it is a readable regular file";
  }
  // With 80 bytes the piece is 80 % 26 = 2, and the advice is to cut the file to 78 bytes, three
  // records.
  const off_t piece = size % static_cast<off_t>(sizeof(logging));
  if (piece == 0) return "";
  const off_t whole = size - piece;
  return std::string("the employee register ") + kRegisterFile + " is damaged: its " + std::to_string(size) +
         " bytes end in a piece of " + std::to_string(piece) + " bytes, not a whole " +
         std::to_string(sizeof(logging)) + "-byte record; ADD is refused until it is mended. " +
         "To mend it, keep a copy and cut it to its whole records: truncate -s " + std::to_string(whole) + " " +
         kRegisterFile;
}

namespace {
// Pass null for `ft` once the stream has been closed, as after a failed close_stream. Returns
// false so that a caller can return its result directly.
bool abandon_scratch(std::FILE* ft, std::string* error, const std::string& why) {
  if (ft) std::fclose(ft);
  std::remove(kScratchFile);
  if (error) *error = why;
  return false;
}
}  // namespace

bool delete_staff(const char* ano, int* removed, std::string* error) {
  *removed = 0;
  RegisterReader reader;
  std::string why;
  // Opened with the local `why`, since `error` may be null and the empty text is what marks a
  // missing register.
  if (!reader.open(&why)) {
    // No register: nothing to delete, and nothing is created.
    if (why.empty()) {
      std::remove(kScratchFile);
      return true;
    }
    if (error) *error = why;
    return false;
  }
  // A scratch file left by an interrupted run, or a link planted in its
  // place, is removed and the scratch file made afresh.
  std::FILE* ft = files::create_afresh(kScratchFile, &why);
  if (ft == nullptr) {
    if (error) *error = std::string("cannot create ") + kScratchFile + ": " + why;
    return false;
  }
  // A read-only register stays read-only, and keeps its owner.
  if (!files::copy_mode(reader.stream(), ft, &why)) return abandon_scratch(ft, error, std::string(kScratchFile) + ": " + why);
  logging l;
  // Kept apart from *removed, which stays 0 unless the register has really been replaced.
  int dropped = 0;
  // Only whole records reach the copy, so a rewrite also drops a trailing piece, even when no
  // staff number matches.
  while (reader.next(&l)) {
    if (same_stno(l, ano)) {
      ++dropped;
      continue;
    }
    // Writes the raw record, so bytes after a field's NUL are carried over unchanged.
    if (!files::write_all(ft, &l, sizeof l, &why)) return abandon_scratch(ft, error, std::string(kScratchFile) + ": " + why);
  }
  // A read error ends the loop just as the end does; renaming now would lose every record not yet
  // read.
  if (reader.failed()) return abandon_scratch(ft, error, std::string("cannot read ") + kRegisterFile + ": read error");
  // Synced before the rename, so that the register's name does not come to stand for data not yet
  // on disk.
  if (!files::sync_stream(ft, &why, kScratchFile)) return abandon_scratch(ft, error, std::string(kScratchFile) + ": " + why);
  if (!files::close_stream(ft, &why)) return abandon_scratch(nullptr, error, std::string(kScratchFile) + ": " + why);
  if (!files::replace_file(kScratchFile, kRegisterFile, &why)) {
    // A failed directory sync happens after the rename: the new register is
    // in place then, so only a failed rename leaves the scratch file to remove.
    std::remove(kScratchFile);
    if (error) *error = std::string(kRegisterFile) + ": " + why;
    return false;
  }
  *removed = dropped;
  return true;
}

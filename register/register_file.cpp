/*
 * Reads, searches, extends and rewrites the employee register on disk, and keeps one copy of it in
 * memory. The file paths go through RegisterReader, which fetches records in batches; KeptRegister
 * reads with it too, but answers later lookups from its own vector. A successful append and every
 * attempted commit of a delete reload that copy, so use_kept_register() must have run before them.
 * Absence and unreadability are told apart throughout, mostly by errno, which has to be read
 * straight after the call that set it.
 */
#include "register/register_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include "files/files.h"
#include "host/host.h"
#include "stationdir/station_dir.h"

// The copy is cut, not the record passed in, so the bytes as stored stay available to a caller
// that must write them back unchanged.
logging terminated(const logging& raw) {
  logging t = raw;
  t.stno[sizeof t.stno - 1] = '\0';
  t.name[sizeof t.name - 1] = '\0';
  return t;
}

// The last byte of the field counts as the place of the NUL even when the file holds something
// else there, so this agrees with what terminated() yields. Comparing lengths first keeps "12"
// from matching "123".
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

// An absent register leaves the error text empty and sets missing_; other failures fill the text.
// Callers rely on that difference, so errno is examined before any other call can change it.
bool RegisterReader::open(std::string* error) {
  if (error) error->clear();
  std::string why;
  fp_ = files::open_for_reading(host::station_dir(), kRegisterFile, &why);
  if (fp_ == nullptr) {
    missing_ = errno == ENOENT;
    if (!missing_ && error) *error = std::string("cannot read ") + kRegisterFile + ": " + why;
    return false;
  }
  return true;
}

// With 300 records the first fread gives 256 and the second 44, which marks the end; the call
// after those 44 returns false without reading again. With exactly 256, a second fread returns 0.
// Records fetched before a read error are still handed out, so false alone does not mean the end:
// callers ask failed() after their loop.
bool RegisterReader::next(logging* raw) {
  if (fp_ == nullptr) return false;
  if (next_ == have_) {
    if (at_end_) return false;
    // Only whole records count: a trailing piece is left unread.
    have_ = static_cast<int>(std::fread(batch_, sizeof batch_[0], kBatch, fp_));
    next_ = 0;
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
  // Counts records read so far, so the first record has position 1. With duplicates the earliest
  // wins, and a miss leaves rec and position untouched.
  int k = 0;
  while (reader.next(&l)) {
    ++k;
    if (same_stno(l, stno)) {
      *rec = terminated(l);
      *position = k;
      return Lookup::found;
    }
  }
  if (reader.failed()) {
    if (error) *error = std::string("cannot read ") + kRegisterFile + ": read error";
    return Lookup::unreadable;
  }
  return Lookup::not_found;
}

bool KeptRegister::reload(std::string* error) {
  RegisterReader reader;
  // Filled apart from records_, so that a read error halfway leaves the kept records as they were.
  std::vector<logging> records;
  std::string why;
  if (!reader.open(&why)) {
    if (!reader.missing()) {
      unreadable_ = why;
      if (error) *error = why;
      return false;
    }
    // Gone since it was read: what was read stays, rather than a missing
    // register reading as an empty one.
    if (present_) return true;
  } else {
    logging l;
    while (reader.next(&l)) records.push_back(terminated(l));
    if (reader.failed()) {
      unreadable_ = std::string("cannot read ") + kRegisterFile + ": read error";
      if (error) *error = unreadable_;
      return false;
    }
  }
  unreadable_.clear();
  // What was read is what the file held when it was opened: the identity
  // is taken from the open file, never from the name afterwards.
  present_ = reader.stream() != nullptr;
  // Reset first: if fstat fails below, no identity or size of an earlier file stays behind.
  id_ = files::Identity{};
  size_ = 0;
  if (present_) {
    struct stat st{};
    if (::fstat(::fileno(reader.stream()), &st) == 0) {
      id_ = files::Identity{st.st_dev, st.st_ino};
      size_ = st.st_size;
    }
  }
  records_ = std::move(records);
  return true;
}

// Positions are 1-based as in lookup_staff: a match at index 0 gives 1.
bool KeptRegister::find(const char* stno, logging* rec, int* position) const {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (same_stno(records_[i], stno)) {
      *rec = records_[i];
      *position = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

// Presence and identity are compared before size, since a size says something only about the same
// file. A change that keeps the length, such as a record overwritten in place, reads as same.
KeptRegister::OnDisk KeptRegister::on_disk() const {
  files::Identity id;
  off_t size = 0;
  if (!files::identify(host::station_dir(), kRegisterFile, &id, &size)) {
    if (errno != ENOENT) return OnDisk::same;  // cannot tell: not news
    return present_ ? OnDisk::gone : OnDisk::same;
  }
  if (!present_ || !(id == id_)) return OnDisk::replaced;
  return size == size_ ? OnDisk::same : OnDisk::changed;
}

namespace {
// Not owned: the object handed over must outlive every use of kept_register().
KeptRegister* g_kept = nullptr;
}  // namespace

void use_kept_register(KeptRegister* kept) { g_kept = kept; }

KeptRegister& kept_register() {
  if (g_kept == nullptr) {
    std::fputs("kept register used before use_kept_register()\n", stderr);
    std::abort();
  }
  return *g_kept;
}

Changeable register_changeable() {
  std::string why;
  if (files::may_write(host::station_dir(), kRegisterFile, &why)) return Changeable::yes;
  if (errno == EACCES || errno == EROFS) return Changeable::read_only;
  // An absent file is no obstacle in itself, since an append creates it. Only when the station had
  // read one before does its absence count as gone.
  if (errno == ENOENT) return kept_register().on_disk() == KeptRegister::OnDisk::gone ? Changeable::gone : Changeable::yes;
  return Changeable::unreadable;
}

bool append_record(const logging& rec, std::string* error, bool* damaged) {
  std::string why;
  const files::Append result =
      files::append_durably(host::station_dir(), kRegisterFile, &rec, sizeof rec, sizeof rec, &why);
  if (damaged) *damaged = result == files::Append::misaligned;
  if (result != files::Append::stored && error) *error = std::string(kRegisterFile) + ": " + why;
  // The return value speaks of the append alone: if this reload fails, the record is stored all
  // the same and the kept copy stays as it was.
  if (result == files::Append::stored) kept_register().reload(nullptr);
  return result == files::Append::stored;
}

// A size of 52 bytes is two 26-byte records and gives false; 60 leaves 8 over and gives true. A
// size that cannot be had also gives false, so register_problem() is the one to ask for the
// reason.
bool register_damaged() {
  off_t size = 0;
  return files::regular_file_size(host::station_dir(), kRegisterFile, &size, nullptr) && size % sizeof(logging) != 0;
}

std::string register_problem() {
  off_t size = 0;
  std::string why;
  if (!files::regular_file_size(host::station_dir(), kRegisterFile, &size, &why)) {
    if (why.empty()) return "";
    return std::string("cannot read the employee register ") + kRegisterFile + ": " + why +
           "; frames are dropped and ADD is refused until it is a readable regular file";
  }
  // For 60 bytes the piece is 8 and the whole part 52, the figure the mending command is given.
  const off_t piece = size % static_cast<off_t>(sizeof(logging));
  if (piece == 0) return "";
  const off_t whole = size - piece;
  return std::string("the employee register ") + kRegisterFile + " is damaged: its " + std::to_string(size) +
         " bytes end in a piece of " + std::to_string(piece) + " bytes, not a whole " +
         std::to_string(sizeof(logging)) + "-byte record; ADD is refused until it is mended. " +
         "To mend it, keep a copy and cut it to its whole records: truncate -s " + std::to_string(whole) + " " +
         kRegisterFile;
}

bool delete_staff(const char* ano, int* removed, std::string* error) {
  *removed = 0;
  const files::Dir& dir = host::station_dir();
  RegisterReader reader;
  std::string why;
  if (!reader.open(&why)) {
    // No register: nothing to delete, and nothing is created.
    if (why.empty()) {
      // A scratch file may remain from an interrupted delete, so it is cleared even when there is
      // no register.
      files::remove(dir, kScratchFile);
      return true;
    }
    if (error) *error = why;
    return false;
  }
  // Replacing the file would get round its mode: what ADD may not change,
  // DELETE may not either.
  if (!files::may_write(dir, kRegisterFile, &why)) {
    // Building the message may change errno, and the caller is promised the value that may_write()
    // left.
    const int err = errno;
    if (error) *error = std::string(kRegisterFile) + " " + why;
    errno = err;
    return false;
  }
  files::Replacement scratch;
  if (!scratch.begin(dir, kRegisterFile, kScratchFile, 0600, &why)) {
    if (error) *error = std::string("cannot create ") + kScratchFile + ": " + why;
    return false;
  }
  // Returns false itself, so each failing step below can drop the scratch file, set the message
  // and leave in one statement.
  auto fail = [&](const std::string& what) {
    scratch.abandon();
    if (error) *error = what;
    return false;
  };
  // A register's mode and owner stay as they were.
  if (!scratch.keep_mode_of(reader.stream(), &why)) return fail(std::string(kScratchFile) + ": " + why);
  logging l;
  int dropped = 0;
  while (reader.next(&l)) {
    if (same_stno(l, ano)) {
      // Every match is dropped, not just the first, so duplicates of a number go together. The
      // others are written as read, without terminated().
      ++dropped;
      continue;
    }
    if (!scratch.write(&l, sizeof l, &why)) return fail(std::string(kScratchFile) + ": " + why);
  }
  // Must come before the commit: a read error also ends the loop, and committing then would
  // replace the register with only its first part.
  if (reader.failed()) return fail(std::string("cannot read ") + kRegisterFile + ": read error");
  const bool replaced = scratch.commit(&why);
  // A failed directory sync comes after the rename: the new register is in
  // place then, and is what the station works with.
  kept_register().reload(nullptr);
  if (!replaced) {
    if (error) *error = std::string(kRegisterFile) + ": " + why;
    return false;
  }
  *removed = dropped;
  return true;
}

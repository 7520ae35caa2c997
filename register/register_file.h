// The employee register "kadrun.dat": headerless 26-byte records, in the
// order the employees were added, in the station directory (host's
// station_dir()).  The panel's operations work on the file itself; the
// intake and the table use the register as the station last read it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "files/files.h"

#include "stationdir/station_dir.h"

// One employee, byte for byte as stored (stationdir::RegisterEntry).
using logging = stationdir::RegisterEntry;

inline constexpr const char* kRegisterFile = stationdir::kRegisterFile;
inline constexpr const char* kScratchFile = stationdir::kScratchFile;

// The record with both fields cut at their capacity, so that a record
// written without NULs is still read as two bounded texts.
logging terminated(const logging& raw);
// Exact comparison of a record's staff number with a text, up to the NUL.
bool same_stno(const logging& rec, const char* stno);

// Reads whole records from the start of the register; a trailing piece
// shorter than a record is no record.  Opens the file read-only and never
// creates it.
class RegisterReader {
 public:
  RegisterReader() = default;
  RegisterReader(const RegisterReader&) = delete;
  RegisterReader& operator=(const RegisterReader&) = delete;
  ~RegisterReader();
  // False when there is no register (or it cannot be read); `error` then
  // says why, and is empty when the file simply does not exist yet.
  bool open(std::string* error = nullptr);
  // After a false open(): true when there simply is no register yet.
  bool missing() const { return missing_; }
  bool next(logging* raw);
  bool failed() const { return failed_; }  // a read error, not the end
  std::FILE* stream() const { return fp_; }

 private:
  // Records are fetched many at a time: a lookup per frame reads the whole
  // register, and one call per 26 bytes would dominate its cost.
  static constexpr int kBatch = 256;
  std::FILE* fp_ = nullptr;
  bool missing_ = false;
  bool failed_ = false;
  bool at_end_ = false;
  int have_ = 0, next_ = 0;
  logging batch_[kBatch];
};

// Staff-number lookup in the file: the first record whose stno equals
// `stno`, and its 1-based position.  A missing register matches nothing.
enum class Lookup { found, not_found, unreadable };
Lookup lookup_staff(const char* stno, logging* rec, int* position, std::string* error);

// The register as the station last read it: at start, at every table
// refresh and after every ADD and DELETE.  Frames are looked up here, so
// they land in the rows the table shows, and a register removed while the
// station runs does not stop the intake of the employees it knows.
class KeptRegister {
 public:
  // Reads the register file whole.  A file that was never there is an
  // empty register; one that went away since it was read leaves the kept
  // records as they were, and so does one that cannot be read (false).
  bool reload(std::string* error);
  // As lookup_staff, in the kept records.
  bool find(const char* stno, logging* rec, int* position) const;
  // Records with both fields terminated, in the file's order.
  const std::vector<logging>& records() const { return records_; }
  // Why the last reload failed; empty after one that succeeded.
  const std::string& unreadable_reason() const { return unreadable_; }

  // How the file on disk stands to what was read: the same file (or still
  // none), gone since it was read, another file in its place, or the same
  // file changed by another program.
  enum class OnDisk { same, gone, replaced, changed };
  OnDisk on_disk() const;

 private:
  std::vector<logging> records_;
  std::string unreadable_;
  bool present_ = false;  // a file was there when it was read
  files::Identity id_;
  off_t size_ = 0;
};
// The station's kept register: it holds one, and hands it over with
// use_kept_register() before the register is first read.
void use_kept_register(KeptRegister* kept);
KeptRegister& kept_register();

// Whether the panel may change the register file: a read-only register is
// left alone by ADD and DELETE alike, and so is a register that went away
// since the station read it (a new empty one would lose every employee).
enum class Changeable { yes, read_only, gone, unreadable };
Changeable register_changeable();

// Appends one record at the end, creating the register when missing; true
// only once the record is written and synced (the kept register then
// reads the file again).  A register that is not a
// whole number of records is left untouched (`damaged` set), and a failed
// append leaves no piece of the record behind.
bool append_record(const logging& rec, std::string* error, bool* damaged = nullptr);

// True when the register is not a whole number of records: a piece of a
// record lies at its end, and an append would land misaligned.
bool register_damaged();
// What is wrong with the register, for the operator: empty when it is
// missing or sound; else why it cannot be used and how to mend it.
std::string register_problem();

// Delete by rewrite: every record whose stno differs from `ano` is copied,
// in order, to the scratch file, which is synced and then renamed over the
// register in one step, keeping the register's mode and owner.  On any
// failure the old register stays whole and the scratch file is removed.
// `removed` counts the dropped records.  A register the process may not
// write is refused (errno EACCES), as ADD refuses it.
bool delete_staff(const char* ano, int* removed, std::string* error);

// True when `name` may serve as an attendance log's file name: a plain,
// non-empty file name in the station directory ("." and ".." and any path
// separator excluded) that is not one of the station's own files.
bool is_plain_log_name(const char* name);

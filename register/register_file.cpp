#include "register/register_file.h"

#include <cerrno>
#include <cstring>

#include "host/files.h"
#include "stationdir/station_dir.h"

logging terminated(const logging& raw) {
  logging t = raw;
  t.stno[sizeof t.stno - 1] = '\0';
  t.name[sizeof t.name - 1] = '\0';
  return t;
}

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
  fp_ = std::fopen(kRegisterFile, "rb");
  if (fp_ == nullptr) {
    if (errno != ENOENT && error) *error = std::string("cannot read ") + kRegisterFile + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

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
  if (!reader.open(error)) return error && !error->empty() ? Lookup::unreadable : Lookup::not_found;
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
  if (reader.failed()) {
    if (error) *error = std::string("cannot read ") + kRegisterFile + ": read error";
    return Lookup::unreadable;
  }
  return Lookup::not_found;
}

bool append_record(const logging& rec, std::string* error) {
  std::FILE* fp = std::fopen(kRegisterFile, "ab");
  if (fp == nullptr) {
    if (error) *error = std::string("cannot open ") + kRegisterFile + ": " + std::strerror(errno);
    return false;
  }
  std::string why;
  bool ok = files::write_all(fp, &rec, sizeof rec, &why) && files::sync_stream(fp, &why);
  ok = files::close_stream(fp, ok ? &why : nullptr) && ok;
  if (!ok && error) *error = std::string(kRegisterFile) + ": " + why;
  return ok;
}

namespace {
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
  if (!reader.open(&why)) {
    // No register: nothing to delete, and nothing is created.
    if (why.empty()) {
      std::remove(kScratchFile);
      return true;
    }
    if (error) *error = why;
    return false;
  }
  // "wb" cuts a scratch file left by an interrupted run to empty.
  std::FILE* ft = std::fopen(kScratchFile, "wb");
  if (ft == nullptr) return abandon_scratch(nullptr, error, std::string("cannot create ") + kScratchFile + ": " + std::strerror(errno));
  logging l;
  int dropped = 0;
  while (reader.next(&l)) {
    if (same_stno(l, ano)) {
      ++dropped;
      continue;
    }
    if (!files::write_all(ft, &l, sizeof l, &why)) return abandon_scratch(ft, error, std::string(kScratchFile) + ": " + why);
  }
  if (reader.failed()) return abandon_scratch(ft, error, std::string("cannot read ") + kRegisterFile + ": read error");
  if (!files::sync_stream(ft, &why)) return abandon_scratch(ft, error, std::string(kScratchFile) + ": " + why);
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

// The one file layer of the station's files: a directory held open and
// worked on by name, regular files opened without following links,
// appended durably, and replaced in one atomic step.
//
// Every station file and attendance log is opened without following a
// symbolic link and without waiting on a FIFO or device, and is refused
// unless it is a regular file.  Names are looked up in a directory held
// open (openat), so a directory renamed while it is used is still the one
// written to.  A fault seam lets the tests make any step fail the way a
// full or broken disk would, and a record of the syncs made lets them
// check durability without tracing system calls.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace files {

// A directory files are named in.  The default one is the current
// directory, looked up afresh by every call; an opened one is held by its
// descriptor for as long as the Dir lives.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens the directory `path`; false with `error` the system's reason.
  static bool open(const std::string& path, Dir* dir, std::string* error);
  // The directory of a descriptor someone else holds and closes.
  static Dir borrow(int fd);
  // The descriptor for the *at() calls: AT_FDCWD for the current directory.
  int fd() const { return fd_; }
  // Pushes the directory's entries to stable storage.
  bool sync(std::string* error) const;

 private:
  int fd_ = AT_FDCWD;  // or a descriptor of its own
  bool owned_ = false;
};

// What has become of a directory held open since it was opened as `path`
// (empty: the path is not looked at).
struct Whereabouts {
  bool deleted = false;  // removed: nothing can be made in it any more
  bool moved = false;    // `path` names no directory now, or another one
  std::string now_at;    // its path now, when the system can tell
};
Whereabouts whereabouts(const Dir& dir, const std::string& path);

// The identity of a file: the same name may come to stand for another file.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
// The file `name` in `dir` as it is now, never through a link: false when
// it is missing (errno ENOENT) or cannot be looked at.
bool identify(const Dir& dir, const char* name, Identity* id, off_t* size = nullptr, mode_t* mode = nullptr);

// Opens an existing regular file for reading.  nullptr with errno set and
// `error` saying why otherwise; errno is ENOENT (and `error` empty) when
// there is no such file.
std::FILE* open_for_reading(const Dir& dir, const char* name, std::string* error);

// Opens an existing regular file for reading, as a descriptor.  -1
// otherwise, with errno ENOENT (missing; `error` empty), ELOOP (a symbolic
// link), EISDIR (a directory), EINVAL or ENXIO (a FIFO, device or socket),
// or the system's reason.
int open_regular_fd(const Dir& dir, const char* name, std::string* error);

// True when this process may write the existing regular file `name`; else
// `error` says why, with errno EACCES (its mode or owner forbid it), EROFS
// (a read-only file system) or ENOENT (missing).
bool may_write(const Dir& dir, const char* name, std::string* error);

enum class Append { stored, misaligned, failed };
// Appends `size` bytes to the regular file `name`, creating it when missing,
// and syncs it (and the directory, when the file is new).  `record_size`
// above 1: a file whose size is not a whole number of records is refused
// (misaligned) and left untouched.  When any step fails the file is cut
// back to its old size, so no piece of the data stays behind.
Append append_durably(const Dir& dir, const char* name, const void* data, std::size_t size,
                      std::size_t record_size, std::string* error);

// Size of the regular file `name`; false when it is missing or no regular
// file (`error` empty when missing).
bool regular_file_size(const Dir& dir, const char* name, off_t* size, std::string* error);

// A file's new contents, written beside it under a scratch name and put in
// its place in one step: written, synced, renamed over the file, and the
// directory synced.  A reader sees the old file or the whole new one; a
// replacement abandoned or failed removes its scratch file.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Makes the scratch file afresh (a leftover or a link planted under its
  // name is removed, never written through) with permission bits `mode`
  // less the umask.
  bool begin(const Dir& dir, const char* name, const char* scratch, mode_t mode, std::string* error);
  bool write(const void* data, std::size_t size, std::string* error);
  // Gives the new file the permission bits, owner and group of `from`.
  bool keep_mode_of(std::FILE* from, std::string* error);
  // Puts the new contents in place; false (and nothing replaced, unless
  // only the final directory sync failed) with `error` saying why.
  bool commit(std::string* error);
  void abandon();

 private:
  const Dir* dir_ = nullptr;
  std::string name_, scratch_;
  std::FILE* fp_ = nullptr;
};

// The last step of every replacement, once the new contents under
// `scratch` are synced and closed: renamed over `name`, and the directory
// synced.  `*renamed` tells whether `scratch` is gone (false also when only
// the directory sync failed).
bool rename_into_place(const Dir& dir, const char* scratch, const char* name, bool* renamed, std::string* error);

// Writes `text` as the whole new contents of `name`, through a Replacement.
bool replace_contents(const Dir& dir, const char* name, const char* scratch, const std::string& text,
                      mode_t mode, std::string* error);

// Removes `name` when it is there; true when it is gone.
bool remove(const Dir& dir, const char* name);

// Whether the station can store anything in `dir`: a file is made there
// (unnamed, or else under the name `scratch`), synced with its directory
// and removed again.  False with `error` saying
// why (a read-only mount, no descriptor left, no permission, a deleted
// directory).
bool can_store_in(const Dir& dir, const char* scratch, std::string* error);

// An advisory lock on the directory itself, held until the process ends.
// False when another process holds it (errno EWOULDBLOCK) or the directory
// cannot be opened.
bool lock_directory(const Dir& dir, std::string* error);

// fwrite that reports a short or failed write.
bool write_all(std::FILE* fp, const void* data, std::size_t size, std::string* error);
// fflush + fsync: true only when the data reached stable storage.  `name`
// only labels the recorded sync.
bool sync_stream(std::FILE* fp, std::string* error, const char* name = "");
// fclose that reports a failed close.
bool close_stream(std::FILE* fp, std::string* error);
// fsync + close of a descriptor, closed in every case: true only when its
// data reached stable storage.
bool sync_and_close(int fd, std::string* error, const char* name = "");

// Test seam: the next call of the named step fails with errno `err`.  A
// write may first store `written_first` bytes for real, as a disk that
// fills up part way through does.
enum class Step { write, sync, close, rename, open };
void fail_next(Step step, int err, std::size_t written_first = 0);
void clear_faults();

// Test seam: while recording, every sync made is noted as "file NAME"
// (the data of a file) or "directory" (the station directory's entries).
void record_syncs(bool on);
std::vector<std::string> recorded_syncs();

}  // namespace files

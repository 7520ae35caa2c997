/*
 * Reads, appends to and replaces regular files relative to an open directory, so that a reported
 * success is on disk. Opens of named files go through one helper that refuses links, directories
 * and devices. An append is synced, and cut back if it fails; a replacement is written to a
 * scratch file, synced, closed, renamed over the old name, and then the directory is synced.
 * Errors travel as a text in `*error` plus errno, which is why many paths save errno around a
 * cleanup call. Process-wide state holds planned faults, which the steps consume, and an optional
 * record of the syncs that succeeded.
 */
#include "files/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace files {

namespace {

// An `err` of 0 means nothing is planned. `written_first` matters to the write step alone: so many
// bytes still go out before it fails.
struct Fault {
  int err = 0;
  std::size_t written_first = 0;
};
// Indexed by the value of Step, so each value must stay within 0..4.
Fault g_fault[5];

// Guards the two variables below, not the planned faults.
std::mutex g_syncs_mutex;
bool g_recording = false;
std::vector<std::string> g_syncs;

// A planned fault for `step`, consumed once.  Only a planned one is
// written back, so readers on several threads share the unplanned state.
Fault take_fault(Step step) {
  Fault& f = g_fault[static_cast<int>(step)];
  if (f.err == 0) return Fault{};
  const Fault taken = f;
  f = Fault{};
  return taken;
}

// Returns false so that callers can fail and return in one expression. errno is set last, because
// building the text may change it.
bool fail(std::string* error, const char* what, int err) {
  if (error) *error = std::string(what) + ": " + std::strerror(err);
  errno = err;
  return false;
}

void note_sync(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_syncs_mutex);
  if (g_recording) g_syncs.push_back(what);
}

// Notes a sync only once it has succeeded, so the record shows the order in which things reached
// the disk. It gives no error text; callers take that from errno.
bool sync_fd(int fd, const char* name) {
  if (::fsync(fd) != 0) return false;
  note_sync(std::string("file ") + name);
  return true;
}

// Planned sync faults are not looked up here: they hit file syncs, not directory syncs.
bool sync_dir_fd(int fd, std::string* error) {
  if (::fsync(fd) != 0) return fail(error, "directory sync failed", errno);
  note_sync("directory");
  return true;
}

// Never through a symbolic link, never blocking on a FIFO or device; a
// regular file or nothing.
int open_regular(const Dir& dir, const char* name, int flags, mode_t mode, std::string* error) {
  if (const Fault f = take_fault(Step::open); f.err != 0) {
    fail(error, "cannot open", f.err);
    return -1;
  }
  const int fd = ::openat(dir.fd(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    // A missing file leaves the text empty with errno ENOENT, so that each caller can decide
    // whether that is an error and how to word it.
    if (err == ENOENT) {
      if (error) error->clear();
    } else if (err == ELOOP) {
      // O_NOFOLLOW makes the open fail with ELOOP when the name itself is a link.
      if (error) *error = "is a symbolic link, not a regular file";
    } else if (err == ENXIO) {
      // A FIFO without a reader, or a device file without its device.
      if (error) *error = "is not a regular file";
    } else {
      fail(error, "cannot open", err);
    }
    errno = err;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Worked out before the close, and put into errno after it. If fstat failed, the zeroed `st`
    // is no directory, so the result is EINVAL.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    if (error) *error = S_ISDIR(st.st_mode) ? "is a directory, not a regular file" : "is not a regular file";
    errno = err;
    return -1;
  }
  // Reads and writes of a regular file never wait anyway; the flag only
  // kept the open from waiting on something else.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// write(2) until everything is written, with the write fault applied.
bool write_fd(int fd, const void* data, std::size_t size, std::string* error) {
  const Fault f = take_fault(Step::write);
  std::size_t limit = size;
  // With size 100 and written_first 30, 30 bytes really are written before the failure is
  // reported, so the caller's cleanup meets a true partial write.
  if (f.err != 0) limit = f.written_first < size ? f.written_first : size;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::write(fd, bytes + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as EIO; otherwise the loop could go round for ever.
    if (n <= 0) return fail(error, "write failed", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (f.err != 0) return fail(error, "write failed", f.err);
  return true;
}

}  // namespace

// A second plan for the same step replaces the first, and an `err` of 0 cancels it.
void fail_next(Step step, int err, std::size_t written_first) {
  g_fault[static_cast<int>(step)] = Fault{err, written_first};
}
void clear_faults() { for (Fault& f : g_fault) f = Fault{}; }

// Empties the list when switched off as well as on, so read the record before stopping it.
void record_syncs(bool on) {
  std::lock_guard<std::mutex> lock(g_syncs_mutex);
  g_recording = on;
  g_syncs.clear();
}

std::vector<std::string> recorded_syncs() {
  std::lock_guard<std::mutex> lock(g_syncs_mutex);
  return g_syncs;
}

Dir::~Dir() {
  if (owned_) ::close(fd_);
}

// The source is left as an unowned current directory, so its destructor does not close the
// descriptor that moved here.
Dir::Dir(Dir&& other) noexcept : fd_(other.fd_), owned_(other.owned_) {
  other.fd_ = AT_FDCWD;
  other.owned_ = false;
}

Dir& Dir::operator=(Dir&& other) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it goes on using.
  if (this != &other) {
    if (owned_) ::close(fd_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    other.fd_ = AT_FDCWD;
    other.owned_ = false;
  }
  return *this;
}

bool Dir::open(const std::string& path, Dir* dir, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (error) *error = std::strerror(err);
    errno = err;
    return false;
  }
  *dir = Dir();
  // Assigning an empty Dir just before closed whatever `*dir` owned; on a failed open `*dir` is
  // left alone.
  dir->fd_ = fd;
  dir->owned_ = true;
  return true;
}

// The result does not close `fd`; the caller must keep it open for as long as the Dir is used.
Dir Dir::borrow(int fd) {
  Dir dir;
  dir.fd_ = fd;
  return dir;
}

bool Dir::sync(std::string* error) const {
  // AT_FDCWD is a marker and not a descriptor fsync could take, so the current directory is opened
  // just for the sync.
  if (fd_ != AT_FDCWD) return sync_dir_fd(fd_, error);
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, "directory sync failed", errno);
  const bool ok = sync_dir_fd(fd, error);
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

Whereabouts whereabouts(const Dir& dir, const std::string& path) {
  Whereabouts w;
  struct stat st{};
  if (::fstatat(dir.fd(), ".", &st, 0) != 0) return w;  // cannot tell: nothing to say
  // A removed directory that is still held open has no links left.
  w.deleted = st.st_nlink == 0;
  if (!path.empty()) {
    struct stat named{};
    // Compares device and inode, so a path that now leads to another directory counts as moved, as
    // does one that leads nowhere. An empty path is not judged.
    w.moved = ::stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino;
  }
  // The current directory marker has no entry under /proc/self/fd, so `now_at` stays empty for it.
  if (dir.fd() == AT_FDCWD) return w;
  char link[64], where[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir.fd());
  const ssize_t n = ::readlink(link, where, sizeof where - 1);
  // readlink does not terminate its result, so the length decides. When it fails, as without
  // /proc, `now_at` stays empty.
  if (n > 0) {
    w.now_at.assign(where, static_cast<std::size_t>(n));
    // Linux adds this suffix to the link of a removed directory; it is cut off so that `now_at` is
    // the bare path.
    const std::string gone = " (deleted)";
    if (w.now_at.size() > gone.size() && w.now_at.compare(w.now_at.size() - gone.size(), gone.size(), gone) == 0) {
      w.now_at.resize(w.now_at.size() - gone.size());
      w.deleted = true;
    }
  }
  return w;
}

bool identify(const Dir& dir, const char* name, Identity* id, off_t* size, mode_t* mode) {
  struct stat st{};
  // Does not follow a link: the identity is that of the link itself. `size` and `mode` may be
  // null.
  if (::fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *id = Identity{st.st_dev, st.st_ino};
  if (size) *size = st.st_size;
  if (mode) *mode = st.st_mode;
  return true;
}

std::FILE* open_for_reading(const Dir& dir, const char* name, std::string* error) {
  const int fd = open_regular(dir, name, O_RDONLY, 0, error);
  if (fd < 0) return nullptr;
  std::FILE* fp = ::fdopen(fd, "rb");
  // fdopen takes over the descriptor only when it succeeds, so here it must still be closed.
  if (fp == nullptr) {
    const int err = errno;
    ::close(fd);
    fail(error, "cannot open", err);
  }
  return fp;
}

int open_regular_fd(const Dir& dir, const char* name, std::string* error) {
  return open_regular(dir, name, O_RDONLY, 0, error);
}

bool may_write(const Dir& dir, const char* name, std::string* error) {
  // Opening for writing asks exactly what an append would ask: the mode,
  // the owner, root's rights, a read-only mount.  Nothing is written.
  const int fd = open_regular(dir, name, O_WRONLY, 0, error);
  if (fd < 0) {
    // Relies on open_regular putting its errno back. The two permission errors are merged into
    // EACCES, so callers need to test for one alone.
    if (errno == EACCES || errno == EPERM) {
      struct stat st{};
      char mode[8] = "?";
      if (::fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      if (error) *error = std::string("is read-only (mode ") + mode + "): " + std::strerror(errno);
      errno = EACCES;
    } else if (errno == EROFS) {
      if (error) *error = "is on a read-only file system";
      errno = EROFS;
    } else if (errno == ENOENT && error) {
      *error = "is missing";
      errno = ENOENT;
    }
    return false;
  }
  ::close(fd);
  return true;
}

Append append_durably(const Dir& dir, const char* name, const void* data, std::size_t size,
                      std::size_t record_size, std::string* error) {
  // O_EXCL tells whether this call made the file, which decides below on removing it after a
  // failure and on syncing the directory.
  bool created = true;
  int fd = open_regular(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666, error);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open_regular(dir, name, O_WRONLY | O_APPEND, 0, error);
    // Not a regular file: open_regular has said so.  Gone in between: no
    // error text yet.
    if (fd < 0 && errno == ENOENT) fail(error, "cannot open", ENOENT);
  } else if (fd < 0 && errno == ENOENT) {
    // The directory itself is gone.
    fail(error, "cannot create", ENOENT);
  }
  if (fd < 0) return Append::failed;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    fail(error, "cannot open", errno);
    ::close(fd);
    return Append::failed;
  }
  // The size to cut back to after a failure. Nothing else may append to the file meanwhile, or the
  // cut would take its data too.
  const off_t old_size = st.st_size;
  // With 8-byte records a size of 20 leaves 4 over, and nothing is written, since new records
  // would start in the middle of one. A record_size of 0 or 1 skips the check.
  if (record_size > 1 && old_size % static_cast<off_t>(record_size) != 0) {
    if (error) *error = "size " + std::to_string(old_size) + " is not a whole number of " +
                        std::to_string(record_size) + "-byte records";
    ::close(fd);
    return Append::misaligned;
  }
  bool ok = write_fd(fd, data, size, error);
  if (ok) {
    if (const Fault f = take_fault(Step::sync); f.err != 0) {
      ok = fail(error, "sync failed", f.err);
    } else if (!sync_fd(fd, name)) {
      ok = fail(error, "sync failed", errno);
    }
  }
  if (!ok) {
    // No piece of the data may stay: the next append would be glued to it.
    const int err = errno;
    // The cut is synced too, so that a crash does not bring the partial data back.
    if (::ftruncate(fd, old_size) == 0) (void)::fsync(fd);
    errno = err;
  }
  // Once fsync has succeeded the data is on disk, whatever close says.
  ::close(fd);
  if (!ok) {
    // Takes away only a file this call created, so a failed first append does not leave an empty
    // one.
    if (created && old_size == 0) ::unlinkat(dir.fd(), name, 0);
    return Append::failed;
  }
  // A new name lasts through a crash only once its directory is synced; an existing file's name is
  // there already.
  if (created && !dir.sync(error)) return Append::failed;
  return Append::stored;
}

// Opens the file instead of asking for its status by name, so links and devices are refused with
// the usual texts; the caller thus needs read permission. `*size` is set only on success.
bool regular_file_size(const Dir& dir, const char* name, off_t* size, std::string* error) {
  const int fd = open_regular(dir, name, O_RDONLY, 0, error);
  if (fd < 0) return false;
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0;
  if (!ok) fail(error, "cannot read", errno);
  ::close(fd);
  if (ok) *size = st.st_size;
  return ok;
}

Replacement::~Replacement() { abandon(); }

// A non-null `dir_` means the scratch file exists and is ours to delete. Both pointers are
// cleared, so calling this again does nothing.
void Replacement::abandon() {
  if (fp_ != nullptr) std::fclose(fp_);
  fp_ = nullptr;
  if (dir_ != nullptr) ::unlinkat(dir_->fd(), scratch_.c_str(), 0);
  dir_ = nullptr;
}

bool Replacement::begin(const Dir& dir, const char* name, const char* scratch, mode_t mode, std::string* error) {
  abandon();
  // A leftover (or a planted link) goes first; O_EXCL then makes sure the
  // name is ours alone, so nothing it pointed to is ever written.
  if (::unlinkat(dir.fd(), scratch, 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
    return fail(error, "cannot remove the old scratch file", errno);
  const int fd = open_regular(dir, scratch, O_WRONLY | O_CREAT | O_EXCL, mode, error);
  if (fd < 0) {
    if (errno == EEXIST && error) *error = "exists and is not a regular file";
    else if (errno == ENOENT && error) fail(error, "cannot create", ENOENT);
    return false;
  }
  fp_ = ::fdopen(fd, "wb");
  if (fp_ == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir.fd(), scratch, 0);
    return fail(error, "cannot open", err);
  }
  // Set only once the stream is open. The Dir is kept by address, so it must outlive this object
  // or the commit, and not move meanwhile; the two names are copied.
  dir_ = &dir;
  name_ = name;
  scratch_ = scratch;
  return true;
}

// Without a successful begin() this returns false and leaves `*error` untouched.
bool Replacement::write(const void* data, std::size_t size, std::string* error) {
  return fp_ != nullptr && write_all(fp_, data, size, error);
}

// Call it between begin() and commit(), while `fp_` is open. EPERM on the owner is accepted, since
// an ordinary user may not give files away; the mode is copied all the same.
bool Replacement::keep_mode_of(std::FILE* from, std::string* error) {
  struct stat st{};
  if (::fstat(::fileno(from), &st) != 0) return fail(error, "cannot read the mode", errno);
  const int fd = ::fileno(fp_);
  // The owner first: changing it may clear set-id bits the mode then restores.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail(error, "cannot keep the owner", errno);
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(error, "cannot keep the mode", errno);
  return true;
}

bool Replacement::commit(std::string* error) {
  if (fp_ == nullptr) return fail(error, "nothing to replace with", EINVAL);
  // The data must be on disk before the rename, or a crash could leave the real name on a file
  // with missing contents.
  bool ok = sync_stream(fp_, error, scratch_.c_str());
  std::FILE* fp = fp_;
  // Cleared first because close_stream gives the stream up even when it fails, and abandon() must
  // not close it a second time.
  fp_ = nullptr;
  // Closes even after a failed sync, but then passes no `error`, so that the text of the first
  // failure stays.
  ok = close_stream(fp, ok ? error : nullptr) && ok;
  bool renamed = false;
  if (ok) ok = rename_into_place(*dir_, scratch_.c_str(), name_.c_str(), &renamed, error);
  // If only the directory sync failed, commit() returns false although the new contents already
  // stand under the real name; abandon() then has nothing to delete.
  if (renamed) dir_ = nullptr;  // the scratch name is the file now
  if (!ok) {
    const int err = errno;
    abandon();
    errno = err;
  }
  return ok;
}

bool rename_into_place(const Dir& dir, const char* scratch, const char* name, bool* renamed, std::string* error) {
  *renamed = false;
  if (const Fault f = take_fault(Step::rename); f.err != 0) return fail(error, "rename failed", f.err);
  if (::renameat(dir.fd(), scratch, dir.fd(), name) != 0) return fail(error, "rename failed", errno);
  *renamed = true;
  // The rename itself is durable only once the directory is synced.
  return dir.sync(error);
}

bool replace_contents(const Dir& dir, const char* name, const char* scratch, const std::string& text,
                      mode_t mode, std::string* error) {
  // On a failure of any step the destructor of `r` removes the scratch file.
  Replacement r;
  return r.begin(dir, name, scratch, mode, error) && r.write(text.data(), text.size(), error) && r.commit(error);
}

bool remove(const Dir& dir, const char* name) {
  // A file that is already gone counts as removed.
  return ::unlinkat(dir.fd(), name, 0) == 0 || errno == ENOENT;
}

bool can_store_in(const Dir& dir, const char* scratch, std::string* error) {
  // An unnamed file where the file system offers one, so that nothing is
  // left behind by a station killed at this moment; else a station scratch
  // name no reader takes for a log.
  int fd = ::openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  bool named = false;
  // These errors mean that unnamed files are not offered here; others, such as a lack of
  // permission, are reported as they are.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    named = true;
    ::unlinkat(dir.fd(), scratch, 0);
    fd = ::openat(dir.fd(), scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return fail(error, "cannot create a file", errno);
  // A byte is really written and synced, because on a full disk creating a file may still work.
  const char probe = '\n';
  bool ok = ::write(fd, &probe, 1) == 1 || fail(error, "cannot write a file", errno);
  ok = ok && (::fsync(fd) == 0 || fail(error, "cannot sync a file", errno));
  const int err = errno;
  ::close(fd);
  if (named) ::unlinkat(dir.fd(), scratch, 0);
  errno = err;
  return ok && dir.sync(error);
}

bool lock_directory(const Dir& dir, std::string* error) {
  // Its own descriptor, kept open on purpose: the lock lasts as long as the process.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot open", errno);
  // LOCK_NB returns at once when another process holds the lock, so the caller learns of it and
  // does not wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(error, "cannot lock", err);
  }
  return true;
}

bool write_all(std::FILE* fp, const void* data, std::size_t size, std::string* error) {
  if (const Fault f = take_fault(Step::write); f.err != 0) {
    // The planned part goes into the stream's buffer, so it reaches the file only when the stream
    // is flushed or closed.
    const std::size_t first = f.written_first < size ? f.written_first : size;
    if (first > 0) std::fwrite(data, 1, first, fp);
    return fail(error, "write failed", f.err);
  }
  // fwrite need not set errno when it falls short; zeroing it keeps an old value from being
  // reported, and EIO fills in.
  errno = 0;
  if (std::fwrite(data, 1, size, fp) != size) return fail(error, "write failed", errno ? errno : EIO);
  return true;
}

bool sync_stream(std::FILE* fp, std::string* error, const char* name) {
  if (const Fault f = take_fault(Step::sync); f.err != 0) return fail(error, "sync failed", f.err);
  // fsync covers only what the kernel has been given, so the stream's own buffer must be flushed
  // first.
  if (std::fflush(fp) != 0) return fail(error, "write failed", errno);
  if (!sync_fd(::fileno(fp), name)) return fail(error, "sync failed", errno);
  return true;
}

// The stream is gone after this call whatever it returns; the caller must not use `fp` again.
bool close_stream(std::FILE* fp, std::string* error) {
  if (const Fault f = take_fault(Step::close); f.err != 0) {
    std::fclose(fp);
    return fail(error, "close failed", f.err);
  }
  if (std::fclose(fp) != 0) return fail(error, "close failed", errno);
  return true;
}

// Takes over `fd` and closes it even when the sync failed. The first failure is the one reported:
// a close error counts only after a good sync, and errno is otherwise put back.
bool sync_and_close(int fd, std::string* error, const char* name) {
  bool ok = true;
  if (const Fault f = take_fault(Step::sync); f.err != 0) ok = fail(error, "sync failed", f.err);
  else if (!sync_fd(fd, name)) ok = fail(error, "sync failed", errno);
  const int err = errno;
  const Fault f = take_fault(Step::close);
  const bool closed = ::close(fd) == 0 && f.err == 0;
  if (ok && !closed) return fail(error, "close failed", f.err != 0 ? f.err : errno);
  errno = err;
  return ok;
}

}  // namespace files

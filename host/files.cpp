#include "host/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace files {

namespace {

struct Fault {
  int err = 0;
  std::size_t written_first = 0;
};
Fault g_fault[5];

std::mutex g_syncs_mutex;
bool g_recording = false;
std::vector<std::string> g_syncs;

// A planned fault for `step`, consumed once.
Fault take_fault(Step step) {
  Fault& f = g_fault[static_cast<int>(step)];
  const Fault taken = f;
  f = Fault{};
  return taken;
}

bool fail(std::string* error, const char* what, int err) {
  if (error) *error = std::string(what) + ": " + std::strerror(err);
  errno = err;
  return false;
}

void note_sync(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_syncs_mutex);
  if (g_recording) g_syncs.push_back(what);
}

bool sync_fd(int fd, const char* name) {
  if (::fsync(fd) != 0) return false;
  note_sync(std::string("file ") + name);
  return true;
}

// The new entry of a file exists on disk only once its directory is synced.
bool sync_directory(std::string* error) {
  const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(error, "directory sync failed", errno);
  const bool ok = ::fsync(dir) == 0;
  const int err = errno;
  ::close(dir);
  if (!ok) return fail(error, "directory sync failed", err);
  note_sync("directory");
  return true;
}

// Never through a symbolic link, never blocking on a FIFO or device; a
// regular file or nothing.
int open_regular(const char* name, int flags, mode_t mode, std::string* error) {
  if (const Fault f = take_fault(Step::open); f.err != 0) {
    fail(error, "cannot open", f.err);
    return -1;
  }
  const int fd = ::open(name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      if (error) error->clear();
    } else if (err == ELOOP) {
      fail(error, "cannot open", err);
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
  if (f.err != 0) limit = f.written_first < size ? f.written_first : size;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < limit) {
    const ssize_t n = ::write(fd, bytes + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(error, "write failed", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (f.err != 0) return fail(error, "write failed", f.err);
  return true;
}

}  // namespace

void fail_next(Step step, int err, std::size_t written_first) {
  g_fault[static_cast<int>(step)] = Fault{err, written_first};
}
void clear_faults() { for (Fault& f : g_fault) f = Fault{}; }

void record_syncs(bool on) {
  std::lock_guard<std::mutex> lock(g_syncs_mutex);
  g_recording = on;
  g_syncs.clear();
}

std::vector<std::string> recorded_syncs() {
  std::lock_guard<std::mutex> lock(g_syncs_mutex);
  return g_syncs;
}

std::FILE* open_for_reading(const char* name, std::string* error) {
  const int fd = open_regular(name, O_RDONLY, 0, error);
  if (fd < 0) return nullptr;
  std::FILE* fp = ::fdopen(fd, "rb");
  if (fp == nullptr) {
    const int err = errno;
    ::close(fd);
    fail(error, "cannot open", err);
  }
  return fp;
}

std::FILE* create_afresh(const char* name, std::string* error) {
  // A leftover (or a planted link) goes first; O_EXCL then makes sure the
  // name is ours alone, so nothing it pointed to is ever written.
  if (::unlink(name) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
    fail(error, "cannot remove the old file", errno);
    return nullptr;
  }
  const int fd = open_regular(name, O_WRONLY | O_CREAT | O_EXCL, 0666, error);
  if (fd < 0) {
    if (errno == EEXIST && error) *error = "exists and is not a regular file";
    return nullptr;
  }
  std::FILE* fp = ::fdopen(fd, "wb");
  if (fp == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlink(name);
    fail(error, "cannot open", err);
  }
  return fp;
}

Append append_durably(const char* name, const void* data, std::size_t size, std::size_t record_size,
                      std::string* error) {
  bool created = true;
  int fd = open_regular(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666, error);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open_regular(name, O_WRONLY | O_APPEND, 0, error);
    // Not a regular file: open_regular has said so.  Gone in between: no
    // error text yet.
    if (fd < 0 && errno == ENOENT) fail(error, "cannot open", ENOENT);
  }
  if (fd < 0) return Append::failed;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    fail(error, "cannot open", errno);
    ::close(fd);
    return Append::failed;
  }
  const off_t old_size = st.st_size;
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
    if (::ftruncate(fd, old_size) == 0) (void)::fsync(fd);
    errno = err;
  }
  // Once fsync has succeeded the data is on disk, whatever close says.
  ::close(fd);
  if (!ok) {
    if (created && old_size == 0) ::unlink(name);
    return Append::failed;
  }
  if (created && !sync_directory(error)) return Append::failed;
  return Append::stored;
}

bool regular_file_size(const char* name, off_t* size, std::string* error) {
  const int fd = open_regular(name, O_RDONLY, 0, error);
  if (fd < 0) return false;
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0;
  if (!ok) fail(error, "cannot read", errno);
  ::close(fd);
  if (ok) *size = st.st_size;
  return ok;
}

bool write_all(std::FILE* fp, const void* data, std::size_t size, std::string* error) {
  if (const Fault f = take_fault(Step::write); f.err != 0) {
    const std::size_t first = f.written_first < size ? f.written_first : size;
    if (first > 0) std::fwrite(data, 1, first, fp);
    return fail(error, "write failed", f.err);
  }
  errno = 0;
  if (std::fwrite(data, 1, size, fp) != size) return fail(error, "write failed", errno ? errno : EIO);
  return true;
}

bool sync_stream(std::FILE* fp, std::string* error, const char* name) {
  if (const Fault f = take_fault(Step::sync); f.err != 0) return fail(error, "sync failed", f.err);
  if (std::fflush(fp) != 0) return fail(error, "write failed", errno);
  if (!sync_fd(::fileno(fp), name)) return fail(error, "sync failed", errno);
  return true;
}

bool close_stream(std::FILE* fp, std::string* error) {
  if (const Fault f = take_fault(Step::close); f.err != 0) {
    std::fclose(fp);
    return fail(error, "close failed", f.err);
  }
  if (std::fclose(fp) != 0) return fail(error, "close failed", errno);
  return true;
}

bool copy_mode(std::FILE* from, std::FILE* to, std::string* error) {
  struct stat st{};
  if (::fstat(::fileno(from), &st) != 0) return fail(error, "cannot read the mode", errno);
  const int fd = ::fileno(to);
  // The owner first: changing it may clear set-id bits the mode then restores.
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return fail(error, "cannot keep the owner", errno);
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(error, "cannot keep the mode", errno);
  return true;
}

bool replace_file(const char* from, const char* to, std::string* error) {
  if (const Fault f = take_fault(Step::rename); f.err != 0) return fail(error, "rename failed", f.err);
  if (std::rename(from, to) != 0) return fail(error, "rename failed", errno);
  // The rename itself is durable only once the directory is synced.
  return sync_directory(error);
}

bool lock_directory(const char* dir, std::string* error) {
  // The descriptor stays open on purpose: the lock lasts as long as the process.
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot open", errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(error, "cannot lock", err);
  }
  return true;
}

}  // namespace files

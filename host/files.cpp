#include "host/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace files {

namespace {
int g_fault[4] = {0, 0, 0, 0};

// A planned fault for `step`, consumed once.
int take_fault(Step step) {
  int& f = g_fault[static_cast<int>(step)];
  const int err = f;
  f = 0;
  return err;
}

bool fail(std::string* error, const char* what, int err) {
  if (error) *error = std::string(what) + ": " + std::strerror(err);
  errno = err;
  return false;
}
}  // namespace

void fail_next(Step step, int err) { g_fault[static_cast<int>(step)] = err; }
void clear_faults() { for (int& f : g_fault) f = 0; }

bool write_all(std::FILE* fp, const void* data, std::size_t size, std::string* error) {
  if (int err = take_fault(Step::write)) return fail(error, "write failed", err);
  errno = 0;
  if (std::fwrite(data, 1, size, fp) != size) return fail(error, "write failed", errno ? errno : EIO);
  return true;
}

bool sync_stream(std::FILE* fp, std::string* error) {
  if (int err = take_fault(Step::sync)) return fail(error, "sync failed", err);
  if (std::fflush(fp) != 0) return fail(error, "write failed", errno);
  if (::fsync(::fileno(fp)) != 0) return fail(error, "sync failed", errno);
  return true;
}

bool close_stream(std::FILE* fp, std::string* error) {
  if (int err = take_fault(Step::close)) {
    std::fclose(fp);
    return fail(error, "close failed", err);
  }
  if (std::fclose(fp) != 0) return fail(error, "close failed", errno);
  return true;
}

bool replace_file(const char* from, const char* to, std::string* error) {
  if (int err = take_fault(Step::rename)) return fail(error, "rename failed", err);
  if (std::rename(from, to) != 0) return fail(error, "rename failed", errno);
  // The rename itself is durable only once the directory is synced.
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(error, "directory sync failed", errno);
  const bool ok = ::fsync(dir) == 0;
  const int err = errno;
  ::close(dir);
  if (!ok) return fail(error, "directory sync failed", err);
  return true;
}

}  // namespace files

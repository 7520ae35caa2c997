/*
 * Scans a directory once and sorts its entries into logs and skipped ones, judging each by fstatat
 * without opening it. Subdirectories and names that is_log_name refuses are dropped without an
 * entry in either list. The lists are complete only when list_logs returns true; a failure part
 * way leaves what was gathered so far, unsorted.
 */
#include "attendance/log_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stationdir/station_dir.h"

namespace attendance {

bool list_logs(int dir_fd, LogListing* out, std::string* error) {
  // fdopendir takes over the descriptor it is given, so it gets a copy.
  const int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr) {
    *error = std::strerror(errno);
    if (copy >= 0) ::close(copy);
    return false;
  }
  out->logs.clear();
  out->skipped.clear();
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!stationdir::is_log_name(name)) continue;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) out->skipped.push_back({name, std::strerror(errno)});
      errno = 0;
      continue;  // removed meanwhile
    }
    if (S_ISREG(st.st_mode)) {
      out->logs.push_back({name, static_cast<uint64_t>(st.st_size)});
    } else if (S_ISLNK(st.st_mode)) {
      out->skipped.push_back({name, "a symbolic link, not followed"});
    } else if (!S_ISDIR(st.st_mode)) {
      out->skipped.push_back({name, "not a regular file"});
    }
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    *error = std::strerror(read_errno);
    return false;
  }
  std::sort(out->logs.begin(), out->logs.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  return true;
}

}  // namespace attendance

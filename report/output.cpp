/*
 * Writes report bytes to a descriptor and gives a report file its name only once it is complete.
 * Sink buffers small texts and writes large pieces directly; after a write error it keeps the
 * message and writes no more. OutputFile works under a temporary name: open() comes first, then
 * the report's bytes, then commit(), which syncs, closes and renames.
 */
#include "report/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace report {

bool Sink::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (error_.empty() && done < bytes.size()) {
    // A write may take fewer bytes than offered: if 4 of 10 go out, the next call sends the other
    // 6. An interrupted call is repeated.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error_ = std::strerror(errno);
    }
  }
  return error_.empty();
}

bool Sink::flush() {
  write_all(buf_);
  buf_.clear();
  return error_.empty();
}

void Sink::write_through(std::string_view piece) {
  if (piece.size() < kFlushAt / 4) {  // small: buffered like any text
    put(piece);
    return;
  }
  // Text already buffered comes before the piece, so it has to go out first.
  flush();
  write_all(piece);
}

namespace {

// "a.html" gives ".", "/a.html" gives "/" and "out/a.html" gives "out".
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::open(const std::string& path, const std::string& station_dir, std::string* error) {
  const auto slash = path.find_last_of('/');
  if (path.empty() || slash == path.size() - 1) {
    *error = "--output '" + path + "' names no file";
    return false;
  }
  const std::string parent = parent_of(path);
  struct stat out_dir, station;
  if (::stat(parent.c_str(), &out_dir) != 0) {
    *error = "--output '" + path + "': cannot use directory '" + parent + "': " + std::strerror(errno);
    return false;
  }
  // Device and inode are compared, not the names, so a symbolic link or another spelling of the
  // station directory is recognised too.
  if (::stat(station_dir.c_str(), &station) == 0 && out_dir.st_dev == station.st_dev &&
      out_dir.st_ino == station.st_ino) {
    *error = "--output '" + path +
             "' lies in the station directory, where every plain file counts as an attendance log; "
             "write the report elsewhere";
    return false;
  }
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    *error = "--output '" + path + "' is a directory";
    return false;
  }
  // Made beside the target because rename() cannot move a file to another file system.
  std::string tmpl = path + ".XXXXXX";
  fd_ = ::mkstemp(tmpl.data());
  if (fd_ < 0) {
    *error = "--output '" + path + "': cannot create a file in '" + parent + "': " + std::strerror(errno);
    return false;
  }
  temp_ = tmpl;
  path_ = path;
  // mkstemp makes the file private; a report is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    *error = "--output '" + path_ + "': " + std::strerror(errno);
    return false;
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    *error = "--output '" + path_ + "': " + std::strerror(errno);
    return false;
  }
  // An empty name tells the destructor there is nothing to remove; after a failed rename it is
  // still set, and the temporary file is deleted.
  temp_.clear();
  return true;
}

}  // namespace report

#include "attendance/register_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "files/files.h"
#include "stationdir/station_dir.h"

namespace attendance {

namespace {

// The staff number a frame carries for this text: decimal, no leading zero.
int frame_staff(std::string_view stno) {
  if (stno.empty() || stno.size() > 3 || (stno.size() > 1 && stno[0] == '0')) return -1;
  int v = 0;
  for (char c : stno) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 255 ? v : -1;
}

std::string_view field(const char* bytes, std::size_t size) {
  return {bytes, strnlen(bytes, size)};
}

}  // namespace

bool read_registered_names(int dir_fd, RegisteredNames* out, std::string* error) {
  out->clear();
  std::string why;
  const int fd = files::open_regular_fd(files::Dir::borrow(dir_fd), stationdir::kRegisterFile, &why);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    // A FIFO or device in its place is refused, never waited on or read without end.
    *error = std::string(stationdir::kRegisterFile) + ": " +
             (errno == EINVAL || errno == ENXIO ? why : std::string(std::strerror(errno)));
    return false;
  }
  stationdir::RegisterEntry entry;
  for (;;) {
    std::size_t got = 0;
    while (got < sizeof entry) {
      const ssize_t n = ::read(fd, reinterpret_cast<char*>(&entry) + got, sizeof entry - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        *error = std::string(stationdir::kRegisterFile) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
      }
    }
    if (got < sizeof entry) break;  // a trailing piece is no record
    const std::string_view name = field(entry.name, sizeof entry.name);
    if (!name.empty()) out->emplace(std::string(name), frame_staff(field(entry.stno, sizeof entry.stno)));
  }
  ::close(fd);
  return true;
}

}  // namespace attendance

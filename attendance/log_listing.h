// The attendance logs of a station directory: its regular files whose names
// are not the station's own (stationdir::is_log_name).  Symbolic links and
// anything else that is not a regular file are passed over, never followed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace attendance {

struct LogFile {
  std::string name;   // file name, bytes as stored
  uint64_t size = 0;  // size when listed
};

// An entry passed over that could have been a log, and why.
struct Skipped {
  std::string name;
  std::string why;  // "a symbolic link, not followed"
};

struct LogListing {
  std::vector<LogFile> logs;     // sorted by name, byte for byte
  std::vector<Skipped> skipped;
};

// Lists the logs of the directory open as `dir_fd` (left open).  False and
// `*error` when the directory cannot be read.
bool list_logs(int dir_fd, LogListing* out, std::string* error);

}  // namespace attendance

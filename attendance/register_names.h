// Whose logs a station directory holds: the names and staff numbers of its
// register, for the readers of the logs (which never change the register).
#pragma once

#include <map>
#include <string>

namespace attendance {

// Name (the log's file name, bytes as stored) -> staff number 0..255, or -1
// when the register's staff number is none a frame can carry.
using RegisteredNames = std::map<std::string, int>;

// Reads the register of the station directory open as `dir_fd`: its whole
// records (a missing register holds none).  False and `*error` when it
// exists but cannot be read.
bool read_registered_names(int dir_fd, RegisteredNames* out, std::string* error);

}  // namespace attendance

/*
 * Tells attendance logs from the station's own files by name alone, without touching the disk, and
 * joins directory and file names.
 */
#include "stationdir/station_dir.h"

namespace stationdir {

bool is_station_file(std::string_view name) {
  for (const char* own : kStationFiles)
    if (name == own) return true;
  return false;
}

bool is_log_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return !is_station_file(name);
}

std::string path_in(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty directory gives the bare name; a leading '/' would turn it into an absolute path.
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace stationdir

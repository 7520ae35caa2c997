// Keeps an eye on the station directory and its register while the station
// runs: a directory deleted or moved, a register removed or replaced is
// told once, on standard error and on the notice line, and again when it
// is mended.
#pragma once

#include <string>

// `path` as the station was started on it (empty: not looked at by path).
void watch_directory_at(const std::string& path);
// Looks now; cheap enough for every frame.
void watch_station_dir();
void reset_dir_watch();

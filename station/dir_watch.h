// Keeps an eye on the station directory and its register while the station
// runs: a directory deleted or moved, a register removed or replaced is
// told once, on standard error and on the notice line, and again when it
// is mended.
#pragma once

#include <string>

#include "register/register_file.h"

// What the watch last saw (a member of the station's state,
// station_state.h).
struct DirWatch {
  enum class DirState { fine, moved, deleted };
  std::string path;
  DirState dir = DirState::fine;
  KeptRegister::OnDisk reg = KeptRegister::OnDisk::same;
};

// `path` as the station was started on it (empty: not looked at by path).
void watch_directory_at(const std::string& path);
// Looks now; cheap enough for every frame.
void watch_station_dir();

// The station's settings: the settings file "kadrun.conf" in the station
// directory, and the command line whose flags override it.
//
// Every error text is one complete line for stderr, starting "kadrun: "
// and naming the file and line, or the flag, that is wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "stationdir/station_dir.h"

namespace platform {

inline constexpr const char* kSettingsFileName = stationdir::kSettingsFile;
// Longest settings line accepted, without its newline.
inline constexpr std::size_t kMaxSettingsLine = 4096;
inline constexpr std::size_t kMaxPasswordHash = 255;

struct Settings {
  std::string dir = ".";        // station directory
  std::string serial;           // device path; empty: a pseudo-terminal
  int scale = 0;                // window scale 1..8; 0: automatic
  bool mouse = true;            // false: behave as if no mouse were attached
  std::string admin_password;   // libsodium password hash; empty: none set
  int frame_gap_ms = stationdir::kDefaultFrameGapMs;  // bytes further apart start a new frame
  std::string screenshot;       // --screenshot: PNG of the settled screen, then end
  std::string database;         // central database for `kadrun sync`: libpq connection string
  std::string station_id;       // this station's name there; empty: the host name
  // Read by `kadrun report`: which status numbers start and end work.
  std::vector<int> status_in, status_out;
  int max_shift_hours = stationdir::kDefaultMaxShiftHours;
  int repeat_seconds = stationdir::kDefaultRepeatSeconds;
};

enum class Mode { run, passwd, help, version };

struct Options {
  Mode mode = Mode::run;
  Mode command = Mode::run;  // the command named (passwd), also with --help
  Settings settings;
};

// A station's name in the central database: 1 to 64 letters, digits, '.',
// '_' or '-' (every host name fits).
inline constexpr std::size_t kMaxStationId = 64;
bool is_station_id(std::string_view id);

// "DIR/kadrun.conf" (no doubled slash when DIR ends in one).
std::string settings_path(const std::string& dir);

// Applies the keys found in the settings file at `path` over `*settings`.
// A missing file is no error and changes nothing.  On error `*settings` may
// be partly changed and `*error` holds the message.
bool read_settings_file(const std::string& path, Settings* settings, std::string* error);

// Parses `kadrun [--dir DIR] [--serial DEVICE] [--scale N] [--no-mouse]
// [--help] [--version] [passwd]`: finds --dir, reads DIR/kadrun.conf, then
// applies the flags over it.  With --help or --version the settings file is
// not read, so a broken file cannot hide the help.  On false the caller
// prints `*error` and exits with status 2.
bool parse_command_line(int argc, char** argv, Options* out, std::string* error);

// The usage of the station, or with Mode::passwd of `kadrun passwd`.
std::string usage_text(Mode command = Mode::run);
std::string version_text();  // "kadrun (ZAVORIN) <version>"

// Sets `key` to `value` in the settings file, keeping every other line as it
// is (a missing file is created).  The value is checked as the reader checks
// it.  The file is replaced in one step (temporary file, fsync, rename) and
// is readable by its owner only, since it may hold the password hash.
bool write_setting(const std::string& conf_path, const std::string& key,
                   const std::string& value, std::string* error);

}  // namespace platform

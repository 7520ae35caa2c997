// The station's settings file "kadrun.conf" in the station directory:
// `key = value` lines, '#' starting a comment line.
//
// Small and free of dependencies beyond the station directory's names, so
// that every program reading a station directory reads its settings the
// same way.  Error texts are bare reasons naming the file and line (the
// caller's reporter adds the program's prefix).
//
// A new key is one entry in the key table of settings.cpp and one field
// here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stationdir/station_dir.h"

namespace station {

// Longest settings line accepted, without its newline.
inline constexpr std::size_t kMaxSettingsLine = 4096;
inline constexpr std::size_t kMaxPasswordHash = 255;

struct Settings {
  std::string dir = ".";        // station directory
  std::string serial;           // device path; empty: a pseudo-terminal
  int scale = stationdir::kAutomaticScale;  // window scale 1..8; 0: automatic
  bool mouse = true;            // false: behave as if no mouse were attached
  bool fullscreen = false;      // the whole screen at the largest whole-number scale that fits
  std::string admin_password;   // libsodium password hash; empty: none set
  int frame_gap_ms = stationdir::kDefaultFrameGapMs;  // bytes further apart start a new frame
  std::string screenshot;       // --screenshot: PNG of the settled screen, then end
  std::string database;         // central database for `kadrun sync`: libpq connection string
  std::string station_id;       // this station's name there; empty: the host name
  // Read by `kadrun report`: which status numbers start and end work.
  std::vector<int> status_in, status_out;
  int max_shift_hours = stationdir::kDefaultMaxShiftHours;
  int repeat_seconds = stationdir::kDefaultRepeatSeconds;
  // Read by `kadrun report totals`, in minutes; 0: off.
  int overtime_day_minutes = 0, overtime_week_minutes = 0;
  int break_after_minutes = 0, break_minutes = 0;

  bool operator==(const Settings&) const = default;
};

// A station's name in the central database: 1 to 64 letters, digits, '.',
// '_' or '-' (every host name fits).
inline constexpr std::size_t kMaxStationId = 64;
bool is_station_id(std::string_view id);

// One key of the settings file as users read about it.  The one table of
// the keys (settings.cpp) checks the values with these limits too; the
// settings part of `kadrun --help` is made from it, and a test holds the
// manual page's SETTINGS and the example settings file to it.
struct SettingInfo {
  enum class Kind { text, on_off, number, hours };
  const char* key;
  const char* value;  // what a value looks like: "N", "DEVICE", "on|off"
  Kind kind;
  int lo, hi;            // number: lo to hi; hours: up to hi
  const char* fallback;  // without the key: a value it takes ("500", "off") or what holds ("automatic"); nullptr: nothing
  const char* example;   // the value the example settings file shows; nullptr: not shown there
  const char* help;      // what it does
  // "1 to 8", "up to 24 hours in whole minutes, ..."; empty for text and on|off.
  std::string limits() const;
};
std::vector<SettingInfo> setting_table();

// Every key the settings file takes, in the order of the table.
std::vector<std::string_view> setting_keys();

// The settings part of `kadrun --help`, one entry a key, made from the table.
std::string settings_help();
// The entries of `keys` alone, as settings_help() shows them, for the help
// of a program that reads only those.
std::string settings_entries(const std::vector<std::string_view>& keys);

// "DIR/kadrun.conf".
std::string settings_path(const std::string& dir);

// Applies the keys found in the settings file at `path` over `*settings`.
// A missing file is no error and changes nothing.  On error `*settings` may
// be partly changed and `*error` holds the reason.
bool read_settings_file(const std::string& path, Settings* settings, std::string* error);

// Sets `key` to `value` in the settings file, keeping every other line as it
// is (a missing file is created).  The value is checked as the reader checks
// it.  The file is replaced in one step (temporary file, fsync, rename) with
// the mode the umask gives, or readable by its owner only while it still
// holds an older station's admin_password.
bool write_setting(const std::string& conf_path, const std::string& key,
                   const std::string& value, std::string* error);
// Takes every `key` line out of the settings file the same way; nothing is
// written when there is none.
bool remove_setting(const std::string& conf_path, const std::string& key, std::string* error);

// The administrator password's hash lives in a file of its own,
// "DIR/kadrun.passwd", one line, readable by its owner only, so that the
// settings stay readable by everyone who reports.  An older station keeps
// it as admin_password in the settings file: that is used while there is
// no password file, and moved by the next `kadrun passwd`.
std::string password_path(const std::string& dir);
// Sets settings->admin_password from the password file of `dir`, when
// there is one.  False and `*error` when it cannot be read or holds no hash.
bool read_password_file(const std::string& dir, Settings* settings, std::string* error);
// Writes `hash` as the password file, in one step, mode 0600.
bool write_password_file(const std::string& dir, const std::string& hash, std::string* error);

// Checks of setting values, shared with the command line.
namespace values {
std::string_view trim(std::string_view s);
// Text shown inside quotes in an error: control bytes escaped, long text
// cut, so that a hostile file cannot garble the terminal or flood the message.
std::string quoted(std::string_view s);
bool has_control_bytes(std::string_view s);
// The whole number `s` when it lies in lo..hi; nothing otherwise.
std::optional<int> whole_number(std::string_view s, int lo, int hi);
}  // namespace values

}  // namespace station

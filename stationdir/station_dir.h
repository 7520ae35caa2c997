// What a station directory holds, named once for every program that reads
// or writes one: the station itself, its reports and its forwarder.
//
// The station's own files are few and fixed; every other plain file in the
// directory is an employee's attendance log, named after the employee.
#pragma once

#include <string>
#include <string_view>

namespace stationdir {

// The station's own files.
inline constexpr const char* kRegisterFile = "kadrun.dat";  // the employee register
inline constexpr const char* kScratchFile = "temp.dat";     // the register's rewrite in progress
inline constexpr const char* kSettingsFile = "kadrun.conf"; // the settings
inline constexpr const char* kSettingsScratchFile = "kadrun.conf.new";  // the settings being rewritten
inline constexpr const char* kPasswordFile = "kadrun.passwd";  // the administrator password's hash, owner only
inline constexpr const char* kPasswordScratchFile = "kadrun.passwd.new";  // the hash being written
inline constexpr const char* kPtyNoteFile = "kadrun.pty";   // path of the stand-in line while it runs
inline constexpr const char* kPtyNoteScratchFile = "kadrun.pty.new";  // the note being written
inline constexpr const char* kStationFiles[] = {kRegisterFile, kScratchFile,        kSettingsFile, kSettingsScratchFile,
                                                kPasswordFile, kPasswordScratchFile, kPtyNoteFile,  kPtyNoteScratchFile};

// One employee of the register, byte for byte as stored: headerless
// 26-byte records in the order the employees were added.  A field's text
// ends at its first NUL; bytes after it mean nothing.
struct RegisterEntry {
  char stno[6];   // staff number, at most 5 characters
  char name[20];  // employee name, at most 19 characters; also the log's file name
};
static_assert(sizeof(RegisterEntry) == 26, "register records are 26 bytes");

// The names of the bays the logging unit sends as 0, 1 and 2, as the
// station writes them into a record (bay 0 is a blank); any other bay is
// written as its number.
inline constexpr const char* kBayNames[3] = {" ", "R&D", "OFF"};

// True for one of the station's own files above.
bool is_station_file(std::string_view name);

// True when `name` may be an attendance log's file name: a plain, non-empty
// file name ("." and ".." and any path separator excluded, no NUL) that is
// not one of the station's own files.
bool is_log_name(std::string_view name);

// "DIR/NAME", with no doubled slash when DIR ends in one.
std::string path_in(const std::string& dir, std::string_view name);

// Defaults of the settings, used wherever a setting is left out.
inline constexpr int kDefaultFrameGapMs = 500;  // bytes further apart start a new frame
inline constexpr int kAutomaticScale = 0;       // window scale chosen from the screen
inline constexpr int kMaxScale = 8;
inline constexpr int kDefaultMaxShiftHours = 16;  // longest in-to-out pair a report counts
inline constexpr int kDefaultRepeatSeconds = 60;  // the same status again within this is a repeat

}  // namespace stationdir

/*
 * Reads, checks and rewrites the station's `key = value` settings and its password file, and
 * builds the help text about them. One table, kKeys, drives it: each entry holds a key's
 * description, its limits and a function that checks a value and stores it in a Settings, so
 * reading, writing and help follow the same rules. read_settings_file() stops at the first bad
 * line and names it; write_setting() and write_password_file() try the value on a throwaway
 * Settings before the file is replaced as a whole.
 */
#include "settings/settings.h"

#include "files/files.h"
#include "messages/shown_value.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace station {

namespace values {

// The carriage return is here so that a file with CRLF line ends reads like any other; the newline
// is not, because read_lines() has already split on it.
constexpr std::string_view kSpace = " \t\r\v\f";

// The result is a view into `s`, so it lives only as long as the text behind it.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Text shown inside quotes in an error: control bytes escaped, long text cut,
// so that a hostile file cannot garble the terminal or flood the message.
std::string quoted(std::string_view s) {
  // Counts bytes of the input, not of the output: sixty control bytes, each escaped to four
  // characters, still show as 240.
  constexpr std::size_t kShown = 60;
  std::string out = "'";
  for (std::size_t i = 0; i < s.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > kShown) out += "...";
  out += "'";
  return out;
}

// Bytes of 128 and above pass, so UTF-8 text is accepted. Without the cast they would be negative
// where char is signed, and would count as control bytes.
bool has_control_bytes(std::string_view s) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// The whole text must be the number: "12x" stops before the x, so ptr != end refuses it, and a
// leading space or plus sign is refused by from_chars itself. A number too large for int comes
// back as an error in ec, not as a wrapped value.
std::optional<int> whole_number(std::string_view s, int lo, int hi) {
  int value = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) return std::nullopt;
  return value;
}

}  // namespace values

namespace {

using namespace values;

// Upper and lower case are alike. An unknown word gives nothing rather than false, so a typing
// error is reported instead of switching something off.
std::optional<bool> on_off(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") return true;
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") return false;
  return std::nullopt;
}

// "1,3": status numbers 0 to 255, at least one.
bool status_list(std::string_view v, std::vector<int>* out) {
  // Collected apart and moved out only at the end, so a bad list leaves `*out` as it was.
  std::vector<int> list;
  while (true) {
    const auto comma = v.find(',');
    // When no comma is left, substr() takes the rest. "1, 3" gives 1 and then 3, while "1," fails
    // on the empty piece after the comma.
    const auto n = whole_number(trim(v.substr(0, comma)), 0, 255);
    if (!n) return false;
    list.push_back(*n);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  *out = std::move(list);
  return true;
}

// "8", "7.5", "7.25" or "7:30": hours to at most two decimals, or H:MM, in
// whole minutes from 1 minute to `max_hours`.  Minutes, or nothing.
std::optional<int> hours_as_minutes(std::string_view v, int max_hours) {
  const auto mark = v.find_first_of(".:");
  const auto whole = whole_number(v.substr(0, mark), 0, max_hours);
  if (!whole) return std::nullopt;
  int minutes = *whole * 60;
  if (mark != std::string_view::npos) {
    const std::string_view part = v.substr(mark + 1);
    // One decimal digit is enough, but minutes need two: 7.5 is accepted and 7:5 is not.
    if (part.empty() || part.size() > 2 || (v[mark] == ':' && part.size() != 2)) return std::nullopt;
    const auto n = whole_number(part, 0, v[mark] == ':' ? 59 : 99);
    if (!n) return std::nullopt;
    if (v[mark] == ':') {
      minutes += *n;
    } else {
      // A single digit means tenths: 7.5 has 50 hundredths, 50 * 60 / 100 = 30 minutes, 450 in
      // all. 7.33 is refused below, since 33 * 60 = 1980 does not divide by 100.
      const int hundredths = part.size() == 1 ? *n * 10 : *n;
      if (hundredths * 60 % 100 != 0) return std::nullopt;  // not a whole minute
      minutes += hundredths * 60 / 100;
    }
  }
  // The whole part alone was held to the limit, so the sum needs its own check: with max_hours 24,
  // "24.5" makes 1470 minutes, above 1440. Zero, as "0" or "0:00", fails the lower bound.
  if (minutes < 1 || minutes > max_hours * 60) return std::nullopt;
  return minutes;
}

// One settings key: what users read about it (SettingInfo), how its value
// is checked and stored, and what a good value looks like (for the error
// message).
struct Key : SettingInfo {
  const char* expected;
  // The key is handed in because these functions capture nothing: a number's or an hour count's
  // limits are read from the table entry itself, so the check and the help text cannot differ. On
  // false, nothing has been stored.
  bool (*apply)(const Key& key, std::string_view value, Settings* settings);
};

// A whole number within the key's limits, into `*field`.
bool number_within(const Key& k, std::string_view v, int* field) {
  const auto n = whole_number(v, k.lo, k.hi);
  if (!n) return false;
  *field = *n;
  return true;
}

// Hours within the key's limit, as minutes, into `*field`.
bool hours_within(const Key& k, std::string_view v, int* field) {
  const auto n = hours_as_minutes(v, k.hi);
  if (!n) return false;
  *field = *n;
  return true;
}

bool switch_into(std::string_view v, bool* field) {
  const auto b = on_off(v);
  if (!b) return false;
  *field = *b;
  return true;
}

using Kind = SettingInfo::Kind;

// The settings keys, in the order --help, the manual page and the example
// settings file show them.
const Key kKeys[] = {
    {{"serial", "DEVICE", Kind::text, 0, 0, "a pseudo-terminal", "/dev/ttyUSB0",
      "the logging unit's serial device, as --serial"},
     "a device path, or nothing for a pseudo-terminal",
     [](const Key&, std::string_view v, Settings* s) {
       // An empty value passes here, unlike in the other text keys: `serial =` asks for the
       // pseudo-terminal.
       if (has_control_bytes(v)) return false;
       s->serial = std::string(v);
       return true;
     }},
    {{"scale", "N", Kind::number, 1, stationdir::kMaxScale, "automatic", "2", "window scale, as --scale"},
     "a whole number from 1 to 8",
     [](const Key& k, std::string_view v, Settings* s) { return number_within(k, v, &s->scale); }},
    {{"fullscreen", "on|off", Kind::on_off, 0, 0, "off", "off", "on: the whole screen, as --fullscreen"},
     "on or off",
     [](const Key&, std::string_view v, Settings* s) { return switch_into(v, &s->fullscreen); }},
    {{"mouse", "on|off", Kind::on_off, 0, 0, "on", "on", "off: as if no mouse were attached, as --no-mouse"},
     "on or off",
     [](const Key&, std::string_view v, Settings* s) { return switch_into(v, &s->mouse); }},
    {{"admin_password", "HASH", Kind::text, 0, 0, nullptr, nullptr,
      "an older station's password hash: used while there is no kadrun.passwd, moved there by 'kadrun passwd'; "
      "without either, ADD/DEL stays locked"},
     "a password hash of 1 to 255 bytes, as 'kadrun passwd' writes it",
     [](const Key&, std::string_view v, Settings* s) {
       // Only the length and the bytes are checked, not the form of the hash. Refusing control
       // bytes also keeps out a newline, which would split the value over two lines when it is
       // written to a file.
       if (v.empty() || v.size() > kMaxPasswordHash || has_control_bytes(v)) return false;
       s->admin_password = std::string(v);
       return true;
     }},
    {{"frame_gap_ms", "N", Kind::number, 1, 60000, "500", "500",
      "bytes further apart than this many milliseconds start a new attendance frame"},
     "a whole number from 1 to 60000",
     [](const Key& k, std::string_view v, Settings* s) { return number_within(k, v, &s->frame_gap_ms); }},
    // Read by `kadrun sync`; the connection string itself is checked there.
    {{"database", "CONNINFO", Kind::text, 0, 0, nullptr, "host=central.example dbname=attendance user=door1",
      "the central database for 'kadrun sync': a libpq connection string or service=NAME; passwords go in "
      "~/.pgpass"},
     "a libpq connection string or service=NAME, without a password",
     [](const Key&, std::string_view v, Settings* s) {
       if (v.empty() || has_control_bytes(v)) return false;
       s->database = std::string(v);
       return true;
     }},
    {{"station_id", "ID", Kind::text, 0, 0, "the host name", "door-1",
      "this station's name there: 1 to 64 letters, digits, '.', '_', '-'"},
     "1 to 64 letters, digits, '.', '_' or '-'",
     [](const Key&, std::string_view v, Settings* s) {
       if (!is_station_id(v)) return false;
       s->station_id = std::string(v);
       return true;
     }},
    // Read by `kadrun report`, to pair ins with outs.
    {{"status_in", "N[,N...]", Kind::text, 0, 0, nullptr, "1,3", "status numbers that start work, for 'kadrun report'"},
     "status numbers 0 to 255 separated by commas, such as 1,3",
     [](const Key&, std::string_view v, Settings* s) { return status_list(v, &s->status_in); }},
    {{"status_out", "N[,N...]", Kind::text, 0, 0, nullptr, "2,4", "status numbers that end work, for 'kadrun report'"},
     "status numbers 0 to 255 separated by commas, such as 2,4",
     [](const Key&, std::string_view v, Settings* s) { return status_list(v, &s->status_out); }},
    {{"max_shift_hours", "N", Kind::number, 1, 168, "16", "16", "the longest in-to-out pair counted, in hours"},
     "a whole number from 1 to 168",
     [](const Key& k, std::string_view v, Settings* s) { return number_within(k, v, &s->max_shift_hours); }},
    {{"repeat_seconds", "N", Kind::number, 0, 3600, "60", "60",
      "the same status again within this many seconds is named as a repeat"},
     "a whole number from 0 to 3600",
     [](const Key& k, std::string_view v, Settings* s) { return number_within(k, v, &s->repeat_seconds); }},
    // Read by `kadrun report totals`.
    {{"overtime_day_hours", "H", Kind::hours, 0, 24, nullptr, "8",
      "for 'kadrun report totals': a day's worked time past H hours is overtime"},
     "hours up to 24 in whole minutes, such as 8, 7.5 or 7:45",
     [](const Key& k, std::string_view v, Settings* s) { return hours_within(k, v, &s->overtime_day_minutes); }},
    {{"overtime_week_hours", "H", Kind::hours, 0, 168, nullptr, "40",
      "and a week's (Monday to Sunday, daily overtime left out) past H hours"},
     "hours up to 168 in whole minutes, such as 40 or 37.5",
     [](const Key& k, std::string_view v, Settings* s) { return hours_within(k, v, &s->overtime_week_minutes); }},
    {{"break_after_hours", "H", Kind::hours, 0, 24, nullptr, "6",
      "a day worked longer than H hours loses break_minutes, never dropping below H"},
     "hours up to 24 in whole minutes, such as 6 or 5.5",
     [](const Key& k, std::string_view v, Settings* s) { return hours_within(k, v, &s->break_after_minutes); }},
    {{"break_minutes", "N", Kind::number, 1, 240, nullptr, "30", "the break break_after_hours deducts, in minutes"},
     "a whole number of minutes from 1 to 240",
     [](const Key& k, std::string_view v, Settings* s) { return number_within(k, v, &s->break_minutes); }},
};
// Taken from the table, so that the array of seen lines in read_settings_file() grows with it when
// a key is added.
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];

}  // namespace

// Copies just the SettingInfo part of each entry; `expected` and `apply` stay behind.
std::vector<SettingInfo> setting_table() { return {std::begin(kKeys), std::end(kKeys)}; }

std::vector<std::string_view> setting_keys() {
  std::vector<std::string_view> keys;
  for (const Key& k : kKeys) keys.push_back(k.key);
  return keys;
}

// Empty for the kinds without a range, which entry_of() takes as nothing to add.
std::string SettingInfo::limits() const {
  switch (kind) {
    case Kind::number: return std::to_string(lo) + " to " + std::to_string(hi);
    case Kind::hours: return "up to " + std::to_string(hi) + " hours, in whole minutes (such as 7.5 or 7:45)";
    case Kind::text:
    case Kind::on_off: break;
  }
  return "";
}


namespace {

// Names must match exactly, case included. The result points into kKeys, which lets
// read_settings_file() turn it into an index.
const Key* find_key(std::string_view name) {
  for (const Key& k : kKeys)
    if (name == k.key) return &k;
  return nullptr;
}

std::string bad_value(std::string_view key, std::string_view value, const char* expected) {
  return "bad value for " + quoted(key) + ": " + quoted(value) + " (" + expected + ")";
}

// Reads the file's lines, each at most kMaxSettingsLine bytes.  `*missing`
// tells a file that does not exist (not an error for the callers).
bool read_lines(const std::string& path, std::vector<std::string>* lines, bool* missing,
                std::string* error) {
  *missing = false;
  // Never through a link, and a FIFO or device in its place must not hang
  // the start-up: only a regular file is read.
  std::string why;
  std::FILE* fp = files::open_for_reading(files::Dir(), path.c_str(), &why);
  if (fp == nullptr) {
    // A missing file counts as success with no lines, but only when no reason was given; any other
    // failure to open is reported.
    if (errno == ENOENT && why.empty()) {
      *missing = true;
      return true;
    }
    *error = messages::shown(path) + ": " + why;
    return false;
  }
  std::string line;
  bool ok = true;
  // An int, not a char, so that the byte 255 is not mistaken for EOF.
  int c;
  while ((c = std::getc(fp)) != EOF) {
    if (c == '\n') {
      lines->push_back(std::move(line));
      line.clear();
      continue;
    }
    // Tested before the byte is added: a line of exactly kMaxSettingsLine bytes is accepted, and a
    // longer one stops the reading before it can take more memory.
    if (line.size() >= kMaxSettingsLine) {
      *error = messages::shown(path) + ":" + std::to_string(lines->size() + 1) +
               ": line longer than " + std::to_string(kMaxSettingsLine) + " bytes";
      ok = false;
      break;
    }
    line += static_cast<char>(c);
  }
  // getc() returns EOF for a read error as well as for the end of the file; without this test a
  // file read halfway would pass as complete.
  if (ok && std::ferror(fp)) {
    *error = messages::shown(path) + ": cannot read: " + std::strerror(errno);
    ok = false;
  }
  // A last line without a newline still counts, while a file that ends in one gets no extra empty
  // line.
  if (ok && !line.empty()) lines->push_back(std::move(line));
  std::fclose(fp);
  return ok;
}

// The key of a `key = value` line; nothing for blank and comment lines.
std::optional<std::string_view> line_key(std::string_view line, std::string_view* value) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#') return std::nullopt;
  // Only the first '=' divides the line, so `database = host=a dbname=b` keeps "host=a dbname=b"
  // as its value.
  const auto eq = text.find('=');
  // A line without '=' has no key either: read_settings_file() reports it, having skipped blank
  // and comment lines before, and rewrite_setting() carries it over unchanged.
  if (eq == std::string_view::npos) return std::nullopt;
  if (value) *value = trim(text.substr(eq + 1));
  return trim(text.substr(0, eq));
}

// "kadrun.conf" gives ".", and "/kadrun.conf" gives "/", where cutting at the slash would leave an
// empty name.
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool is_station_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxStationId) return false;
  for (char ch : id) {
    // isalnum() is defined only for EOF and the values of unsigned char, so a byte of 128 or above
    // must not reach it as a negative number.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string settings_path(const std::string& dir) { return stationdir::path_in(dir, stationdir::kSettingsFile); }

// A missing file is no error and leaves `*settings` as it came. After a bad line, the values of
// the lines before it have already been stored, so a caller that gets false must not take
// `*settings` for untouched.
bool read_settings_file(const std::string& path, Settings* settings, std::string* error) {
  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(path, &lines, &missing, error)) return false;
  // For each key, the line that set it. Lines count from 1, so 0 can mean not seen yet.
  int first_line[kKeyCount] = {};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string where = messages::shown(path) + ":" + std::to_string(i + 1) + ": ";
    const std::string_view text = trim(lines[i]);
    if (text.empty() || text.front() == '#') continue;
    std::string_view value;
    const auto key = line_key(text, &value);
    if (!key) {
      *error = where + "expected 'key = value', found " + quoted(text);
      return false;
    }
    if (key->empty()) {
      *error = where + "missing key before '='";
      return false;
    }
    const Key* rule = find_key(*key);
    if (rule == nullptr) {
      *error = where + "unknown key " + quoted(*key);
      return false;
    }
    // The entry's distance from the start of the table is its index here. A reference, because the
    // line number is stored through it below.
    int& seen = first_line[rule - kKeys];
    if (seen != 0) {
      *error = where + "duplicate key " + quoted(*key) + " (already set on line " +
               std::to_string(seen) + ")";
      return false;
    }
    seen = static_cast<int>(i + 1);
    if (!rule->apply(*rule, value, settings)) {
      *error = where + bad_value(*key, value, rule->expected);
      return false;
    }
  }
  return true;
}

namespace {

// Replaces the file `path` in one step with `text`: a temporary file of the
// fixed name `scratch` beside it (a name the station directory's readers
// know as the station's own, so a report or the forwarder never takes it
// for a log), permission bits `mode` less the umask, synced and renamed.
bool replace_file(const std::string& path, const char* scratch, const std::string& text, mode_t mode,
                  std::string* error) {
  files::Dir dir;
  std::string why;
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!files::Dir::open(directory_of(path), &dir, &why) ||
      !files::replace_contents(dir, name.c_str(), scratch, text, mode, &why)) {
    *error = messages::shown(path) + ": cannot replace: " + why;
    return false;
  }
  return true;
}

// The settings file's mode: as the umask says, or its owner's only while
// it still holds a password hash of an older station.
mode_t settings_mode(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    // After the last newline find() returns npos, and min() turns that into the end of the text,
    // so a final line without a newline is looked at too.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto key = line_key(std::string_view(text).substr(at, end - at), nullptr);
    if (key && *key == "admin_password") return 0600;
    at = end + 1;
  }
  return 0666;
}

// Rewrites the settings file with `key` set to `value`, or left out when
// `value` is null, every other line kept.
bool rewrite_setting(const std::string& conf_path, const std::string& key, const std::string* value,
                     std::string* error) {
  // With no file yet there are no lines, so setting a key creates the file with that one line, and
  // removing a key does nothing.
  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(conf_path, &lines, &missing, error)) return false;
  std::string text;
  bool placed = false;
  for (const std::string& line : lines) {
    const auto k = line_key(line, nullptr);
    // A commented-out `#scale = 2` has no key for line_key(), so it is kept and never taken for
    // the setting.
    if (k && *k == key) {
      // The new value takes the place of the first copy: setting scale to 4 in "scale = 2", "mouse
      // = on", "scale = 3" leaves "scale = 4", "mouse = on".
      if (!placed && value) text += key + " = " + *value + "\n";  // later copies of the key go
      // Set when removing as well, where it records that a line was dropped and the file must be
      // written.
      placed = true;
      continue;
    }
    text += line + "\n";
  }
  if (!value && !placed) return true;  // nothing to take out
  // `value` cannot be null here: a removal that found no line has just returned.
  if (!placed) text += key + " = " + *value + "\n";
  // The mode follows the new text, so once the old password hash is taken out the file no longer
  // gets the owner-only mode.
  return replace_file(conf_path, stationdir::kSettingsScratchFile, text, settings_mode(text), error);
}

}  // namespace

bool write_setting(const std::string& conf_path, const std::string& key, const std::string& value,
                   std::string* error) {
  const Key* rule = find_key(key);
  if (rule == nullptr) {
    *error = messages::shown(conf_path) + ": cannot set unknown key " + quoted(key);
    return false;
  }
  Settings scratch;
  // Blanks around the value are refused because the reader trims them, and what is read back would
  // differ from what was set. The table's check keeps newlines out, so the value stays on its one
  // line.
  if (trim(value) != value || !rule->apply(*rule, value, &scratch)) {
    *error = messages::shown(conf_path) + ": cannot set " + bad_value(key, value, rule->expected);
    return false;
  }
  return rewrite_setting(conf_path, key, &value, error);
}

// The key is not looked up in the table, so a line with a key the station does not know can be
// taken out too. A key that is absent counts as success.
bool remove_setting(const std::string& conf_path, const std::string& key, std::string* error) {
  return rewrite_setting(conf_path, key, nullptr, error);
}

std::string password_path(const std::string& dir) { return stationdir::path_in(dir, stationdir::kPasswordFile); }

// Overwrites the hash a settings file may have given, so it belongs after read_settings_file() on
// the same Settings. Without a password file, the hash already there stays in force.
bool read_password_file(const std::string& dir, Settings* settings, std::string* error) {
  const std::string path = password_path(dir);
  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(path, &lines, &missing, error)) return false;
  if (missing) return true;
  const Key* rule = find_key("admin_password");
  // Checked in a Settings of its own, so a bad file leaves the caller's hash alone.
  Settings read;
  // An empty file has no lines and fails the count. The line is taken untrimmed, so blanks count
  // as part of the hash and a carriage return is refused as a control byte.
  if (lines.size() != 1 || !rule->apply(*rule, lines[0], &read)) {
    *error = messages::shown(path) + ": not a password hash as 'kadrun passwd' writes it (one line of 1 to " +
             std::to_string(kMaxPasswordHash) + " printable bytes); set the password again with 'kadrun passwd'";
    return false;
  }
  settings->admin_password = read.admin_password;
  return true;
}

bool write_password_file(const std::string& dir, const std::string& hash, std::string* error) {
  const Key* rule = find_key("admin_password");
  Settings scratch;
  if (!rule->apply(*rule, hash, &scratch)) {
    *error = messages::shown(password_path(dir)) + ": not a password hash";
    return false;
  }
  // The check above rules out a newline in the hash, so the one added here makes exactly the
  // single line read_password_file() asks for.
  return replace_file(password_path(dir), stationdir::kPasswordScratchFile, hash + "\n", 0600, error);
}

namespace {

// One key's entry: "  key = VALUE" and its text in a column, wrapped.
std::string entry_of(const Key& k) {
  constexpr std::size_t kColumn = 25, kWidth = 80;
  std::string out;
  std::string text = k.help;
  if (const std::string limits = k.limits(); !limits.empty()) text += "; " + limits;
  if (k.fallback != nullptr) text += std::string(" (default: ") + k.fallback + ")";
  std::string line = std::string("  ") + k.key + " = " + k.value;
  // A head of 24 characters or more gets a line to itself, so at least two blanks separate a
  // shorter one from the text. "  overtime_day_hours = H" is just 24 long and stands alone; "
  // scale = N" shares its line.
  if (line.size() >= kColumn - 1) {
    out += line + "\n";
    line.clear();
  }
  // The text in words, wrapped at the width, each line in the column.
  std::size_t at = 0;
  while (at < text.size()) {
    // Pads the head on the first line and makes the whole indent on later ones, where `line` is
    // empty.
    line.resize(kColumn, ' ');
    std::size_t end = text.size();
    if (end - at > kWidth - kColumn) {
      // The text has 80 - 25 = 55 characters a line. The search starts at the 56th, so a space
      // right there still allows a full line.
      end = text.rfind(' ', at + kWidth - kColumn);
      // A word longer than the column has no space to break at, so it runs past the width up to
      // the next space, or to the end of the text.
      if (end == std::string::npos || end <= at) end = text.find(' ', at + kWidth - kColumn);
      if (end == std::string::npos) end = text.size();
    }
    out += line + text.substr(at, end - at) + "\n";
    line.clear();
    // Skips the space the line was broken at, so the next line does not start with it.
    at = end < text.size() ? end + 1 : end;
  }
  return out;
}

}  // namespace

std::string settings_help() {
  std::string out = "Settings file kadrun.conf: 'key = value' lines; '#' starts a comment line.\n";
  for (const Key& k : kKeys) out += entry_of(k);
  return out;
}

// Entries come in the caller's order, not the table's, and a name that is not in the table is
// passed over without a message.
std::string settings_entries(const std::vector<std::string_view>& keys) {
  std::string out;
  for (const std::string_view key : keys)
    if (const Key* k = find_key(key)) out += entry_of(*k);
  return out;
}

}  // namespace station

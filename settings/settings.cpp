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

constexpr std::string_view kSpace = " \t\r\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Text shown inside quotes in an error: control bytes escaped, long text cut,
// so that a hostile file cannot garble the terminal or flood the message.
std::string quoted(std::string_view s) {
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

bool has_control_bytes(std::string_view s) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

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

std::optional<bool> on_off(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") return true;
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") return false;
  return std::nullopt;
}

// "1,3": status numbers 0 to 255, at least one.
bool status_list(std::string_view v, std::vector<int>* out) {
  std::vector<int> list;
  while (true) {
    const auto comma = v.find(',');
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
    if (part.empty() || part.size() > 2 || (v[mark] == ':' && part.size() != 2)) return std::nullopt;
    const auto n = whole_number(part, 0, v[mark] == ':' ? 59 : 99);
    if (!n) return std::nullopt;
    if (v[mark] == ':') {
      minutes += *n;
    } else {
      const int hundredths = part.size() == 1 ? *n * 10 : *n;
      if (hundredths * 60 % 100 != 0) return std::nullopt;  // not a whole minute
      minutes += hundredths * 60 / 100;
    }
  }
  if (minutes < 1 || minutes > max_hours * 60) return std::nullopt;
  return minutes;
}

// One settings key: how its value is checked and stored, and what a good
// value looks like (for the error message).
struct Key {
  const char* name;
  const char* expected;
  bool (*apply)(std::string_view value, Settings* settings);
};

const Key kKeys[] = {
    {"serial", "a device path, or nothing for a pseudo-terminal",
     [](std::string_view v, Settings* s) {
       if (has_control_bytes(v)) return false;
       s->serial = std::string(v);
       return true;
     }},
    {"scale", "a whole number from 1 to 8",
     [](std::string_view v, Settings* s) {
       const auto n = whole_number(v, 1, stationdir::kMaxScale);
       if (!n) return false;
       s->scale = *n;
       return true;
     }},
    {"mouse", "on or off",
     [](std::string_view v, Settings* s) {
       const auto b = on_off(v);
       if (!b) return false;
       s->mouse = *b;
       return true;
     }},
    {"fullscreen", "on or off",
     [](std::string_view v, Settings* s) {
       const auto b = on_off(v);
       if (!b) return false;
       s->fullscreen = *b;
       return true;
     }},
    {"admin_password", "a password hash of 1 to 255 bytes, as 'kadrun passwd' writes it",
     [](std::string_view v, Settings* s) {
       if (v.empty() || v.size() > kMaxPasswordHash || has_control_bytes(v)) return false;
       s->admin_password = std::string(v);
       return true;
     }},
    {"frame_gap_ms", "a whole number from 1 to 60000",
     [](std::string_view v, Settings* s) {
       const auto n = whole_number(v, 1, 60000);
       if (!n) return false;
       s->frame_gap_ms = *n;
       return true;
     }},
    // Read by `kadrun sync`; the connection string itself is checked there.
    {"database", "a libpq connection string or service=NAME, without a password",
     [](std::string_view v, Settings* s) {
       if (v.empty() || has_control_bytes(v)) return false;
       s->database = std::string(v);
       return true;
     }},
    {"station_id", "1 to 64 letters, digits, '.', '_' or '-'",
     [](std::string_view v, Settings* s) {
       if (!is_station_id(v)) return false;
       s->station_id = std::string(v);
       return true;
     }},
    // Read by `kadrun report`, to pair ins with outs.
    {"status_in", "status numbers 0 to 255 separated by commas, such as 1,3",
     [](std::string_view v, Settings* s) { return status_list(v, &s->status_in); }},
    {"status_out", "status numbers 0 to 255 separated by commas, such as 2,4",
     [](std::string_view v, Settings* s) { return status_list(v, &s->status_out); }},
    {"max_shift_hours", "a whole number from 1 to 168",
     [](std::string_view v, Settings* s) {
       const auto n = whole_number(v, 1, 168);
       if (!n) return false;
       s->max_shift_hours = *n;
       return true;
     }},
    {"repeat_seconds", "a whole number from 0 to 3600",
     [](std::string_view v, Settings* s) {
       const auto n = whole_number(v, 0, 3600);
       if (!n) return false;
       s->repeat_seconds = *n;
       return true;
     }},
    // Read by `kadrun report totals`.
    {"overtime_day_hours", "hours up to 24 in whole minutes, such as 8, 7.5 or 7:45",
     [](std::string_view v, Settings* s) {
       const auto n = hours_as_minutes(v, 24);
       if (!n) return false;
       s->overtime_day_minutes = *n;
       return true;
     }},
    {"overtime_week_hours", "hours up to 168 in whole minutes, such as 40 or 37.5",
     [](std::string_view v, Settings* s) {
       const auto n = hours_as_minutes(v, 168);
       if (!n) return false;
       s->overtime_week_minutes = *n;
       return true;
     }},
    {"break_after_hours", "hours up to 24 in whole minutes, such as 6 or 5.5",
     [](std::string_view v, Settings* s) {
       const auto n = hours_as_minutes(v, 24);
       if (!n) return false;
       s->break_after_minutes = *n;
       return true;
     }},
    {"break_minutes", "a whole number of minutes from 1 to 240",
     [](std::string_view v, Settings* s) {
       const auto n = whole_number(v, 1, 240);
       if (!n) return false;
       s->break_minutes = *n;
       return true;
     }},
};
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];

}  // namespace

std::vector<std::string_view> setting_keys() {
  std::vector<std::string_view> keys;
  for (const Key& k : kKeys) keys.push_back(k.name);
  return keys;
}

namespace {

const Key* find_key(std::string_view name) {
  for (const Key& k : kKeys)
    if (name == k.name) return &k;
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return true;
    }
    *error = messages::shown(path) + (errno == ELOOP ? std::string(": is a symbolic link, not a regular file")
                                                     : std::string(": cannot open: ") + std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = messages::shown(path) + (S_ISDIR(st.st_mode) ? ": is a directory, not a regular file" : ": is not a regular file");
    ::close(fd);
    return false;
  }
  std::FILE* fp = ::fdopen(fd, "rb");
  if (fp == nullptr) {
    *error = messages::shown(path) + ": cannot open: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  std::string line;
  bool ok = true;
  int c;
  while ((c = std::getc(fp)) != EOF) {
    if (c == '\n') {
      lines->push_back(std::move(line));
      line.clear();
      continue;
    }
    if (line.size() >= kMaxSettingsLine) {
      *error = messages::shown(path) + ":" + std::to_string(lines->size() + 1) +
               ": line longer than " + std::to_string(kMaxSettingsLine) + " bytes";
      ok = false;
      break;
    }
    line += static_cast<char>(c);
  }
  if (ok && std::ferror(fp)) {
    *error = messages::shown(path) + ": cannot read: " + std::strerror(errno);
    ok = false;
  }
  if (ok && !line.empty()) lines->push_back(std::move(line));
  std::fclose(fp);
  return ok;
}

// The key of a `key = value` line; nothing for blank and comment lines.
std::optional<std::string_view> line_key(std::string_view line, std::string_view* value) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#') return std::nullopt;
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (value) *value = trim(text.substr(eq + 1));
  return trim(text.substr(0, eq));
}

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
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string settings_path(const std::string& dir) { return stationdir::path_in(dir, stationdir::kSettingsFile); }

bool read_settings_file(const std::string& path, Settings* settings, std::string* error) {
  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(path, &lines, &missing, error)) return false;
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
    int& seen = first_line[rule - kKeys];
    if (seen != 0) {
      *error = where + "duplicate key " + quoted(*key) + " (already set on line " +
               std::to_string(seen) + ")";
      return false;
    }
    seen = static_cast<int>(i + 1);
    if (!rule->apply(value, settings)) {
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
  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(conf_path, &lines, &missing, error)) return false;
  std::string text;
  bool placed = false;
  for (const std::string& line : lines) {
    const auto k = line_key(line, nullptr);
    if (k && *k == key) {
      if (!placed && value) text += key + " = " + *value + "\n";  // later copies of the key go
      placed = true;
      continue;
    }
    text += line + "\n";
  }
  if (!value && !placed) return true;  // nothing to take out
  if (!placed) text += key + " = " + *value + "\n";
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
  if (trim(value) != value || !rule->apply(value, &scratch)) {
    *error = messages::shown(conf_path) + ": cannot set " + bad_value(key, value, rule->expected);
    return false;
  }
  return rewrite_setting(conf_path, key, &value, error);
}

bool remove_setting(const std::string& conf_path, const std::string& key, std::string* error) {
  return rewrite_setting(conf_path, key, nullptr, error);
}

std::string password_path(const std::string& dir) { return stationdir::path_in(dir, stationdir::kPasswordFile); }

bool read_password_file(const std::string& dir, Settings* settings, std::string* error) {
  const std::string path = password_path(dir);
  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(path, &lines, &missing, error)) return false;
  if (missing) return true;
  const Key* rule = find_key("admin_password");
  Settings read;
  if (lines.size() != 1 || !rule->apply(lines[0], &read)) {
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
  if (!rule->apply(hash, &scratch)) {
    *error = messages::shown(password_path(dir)) + ": not a password hash";
    return false;
  }
  return replace_file(password_path(dir), stationdir::kPasswordScratchFile, hash + "\n", 0600, error);
}

}  // namespace station

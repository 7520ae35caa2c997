/*
 * Builds the station's options from the command line and the settings file, and rewrites single
 * settings in that file. parse_command_line() collects the flags first, because --dir decides
 * which file read_settings_file() opens, and applies the other flags after the file so that they
 * win. The table kKeys holds the check for each file key, and both reading and write_setting() go
 * through it, so a value that can be written can also be read back. Failures return false with a
 * complete message in *error.
 */
#include "platform/settings.h"

#include "platform/files.h"
#include "platform/message_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#ifndef ZAVORIN_VERSION
// Must be a string literal or something else that can be appended to a std::string, as
// version_text() does.
#define ZAVORIN_VERSION "unknown"
#endif

namespace platform {

namespace {

// No '\n' here, because read_lines() has already taken the newlines out; '\r' is included, so
// files with CRLF line ends read the same.
constexpr std::string_view kSpace = " \t\r\v\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  // An all-blank text must return here: npos would otherwise be used as an offset.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Text shown inside quotes in an error: control bytes escaped, long text cut,
// so that a hostile file cannot garble the terminal or flood the message.
std::string quoted(std::string_view s) {
  // Counts input bytes, not output: an escaped byte takes four characters, so 60 control bytes
  // show as 240.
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

// Tab and newline count as control bytes; bytes from 128 up do not, so UTF-8 paths are accepted.
bool has_control_bytes(std::string_view s) {
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// The whole text must be one decimal number within lo to hi, both included. from_chars() skips no
// blanks and takes no '+', stops early at "8x" (ptr is not end) and reports overflow in ec, so
// each of these gives nothing.
std::optional<int> whole_number(std::string_view s, int lo, int hi) {
  int value = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) return std::nullopt;
  return value;
}

// Case does not matter: "ON" and "Yes" both give true. Other words give nothing, so the caller can
// tell a bad value from "off".
std::optional<bool> on_off(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") return true;
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") return false;
  return std::nullopt;
}

// One settings key: how its value is checked and stored, and what a good
// value looks like (for the error message).
struct Key {
  const char* name;
  const char* expected;
  bool (*apply)(std::string_view value, Settings* settings);
};

// Each apply() checks first and stores only a good value, so a refused one leaves the settings as
// they were. A new key needs just an entry here to be read, checked for duplicates and written.
const Key kKeys[] = {
    {"serial", "a device path, or nothing for a pseudo-terminal",
     [](std::string_view v, Settings* s) {
       if (has_control_bytes(v)) return false;
       s->serial = std::string(v);
       return true;
     }},
    {"scale", "a whole number from 1 to 8",
     [](std::string_view v, Settings* s) {
       const auto n = whole_number(v, 1, 8);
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
};
// Sizes the table of line numbers in read_settings_file(), which is indexed by a key's position in
// kKeys.
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];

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
  // A FIFO or device in its place must not hang the start-up.
  std::string why;
  std::FILE* fp = files::open_for_reading(path.c_str(), &why);
  if (fp == nullptr) {
    // errno has to be read before any other call can change it. A missing file succeeds with no
    // lines: a reader then keeps its defaults, and write_setting() starts a new file.
    if (errno == ENOENT) {
      *missing = true;
      return true;
    }
    *error = "kadrun: " + shown(path) + ": " + why;
    return false;
  }
  std::string line;
  bool ok = true;
  int c;
  // c is an int so that the byte 0xFF is not mistaken for EOF.
  while ((c = std::getc(fp)) != EOF) {
    if (c == '\n') {
      lines->push_back(std::move(line));
      // A moved-from string has no promised content, so it is cleared before reuse.
      line.clear();
      continue;
    }
    // Tested before the byte is added, so a line of exactly kMaxSettingsLine bytes passes and the
    // next byte fails.
    if (line.size() >= kMaxSettingsLine) {
      *error = "kadrun: " + shown(path) + ":" + std::to_string(lines->size() + 1) +
               ": line longer than " + std::to_string(kMaxSettingsLine) + " bytes";
      ok = false;
      break;
    }
    line += static_cast<char>(c);
  }
  // getc() returns EOF for a read error as well as at the end; only ferror() tells them apart.
  if (ok && std::ferror(fp)) {
    *error = "kadrun: " + shown(path) + ": cannot read: " + std::strerror(errno);
    ok = false;
  }
  // Keeps a last line that has no newline.
  if (ok && !line.empty()) lines->push_back(std::move(line));
  std::fclose(fp);
  return ok;
}

// The key of a `key = value` line; nothing for blank and comment lines.
std::optional<std::string_view> line_key(std::string_view line, std::string_view* value) {
  // The key and *value are views into `line`, so the caller must keep that text alive while using
  // them.
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#') return std::nullopt;
  // Splits at the first '=', so "serial = a=b" has the value "a=b". A line without '=' gives
  // nothing, and one that starts with '=' gives an empty key.
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (value) *value = trim(text.substr(eq + 1));
  return trim(text.substr(0, eq));
}

struct Flag {
  const char* name;
  bool takes_value;
};

// write() may take only part of the data, so the loop goes on from `done` and repeats a call
// broken off by a signal. On false, errno still holds the reason for the caller.
bool write_fully(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// "a/kadrun.conf" gives "a", "/kadrun.conf" gives "/", and a bare name gives ".".
std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// `dir` must not be empty, or the path would lie in the root directory; parse_command_line()
// refuses an empty --dir.
std::string settings_path(const std::string& dir) {
  if (!dir.empty() && dir.back() == '/') return dir + kSettingsFileName;
  return dir + "/" + kSettingsFileName;
}

// Stops at the first bad line. Values from earlier lines are already stored by then, so on false
// the caller must drop *settings, as parse_command_line() does with its local result.
bool read_settings_file(const std::string& path, Settings* settings, std::string* error) {
  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(path, &lines, &missing, error)) return false;
  // Holds the 1-based line where each key was first set; 0 means not seen yet, which is why i + 1
  // is stored below.
  int first_line[kKeyCount] = {};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string where = "kadrun: " + shown(path) + ":" + std::to_string(i + 1) + ": ";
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
    // find_key() returns a pointer into kKeys, so the difference is the key's index.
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

// Works in passes over the arguments: collect and check the flag names, settle the mode, take
// --dir, read the settings file, then apply the remaining flags. *out is assigned only at the very
// end, so a failed call leaves it untouched.
bool parse_command_line(int argc, char** argv, Options* out, std::string* error) {
  static const Flag kFlags[] = {{"--dir", true},    {"--serial", true}, {"--scale", true},
                                {"--no-mouse", false}, {"--help", false},  {"--version", false},
                                {"--screenshot", true}};
  struct Given {
    std::string name;
    std::string value;
  };
  std::vector<Given> given;
  Options result;
  bool have_command = false;

  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view arg = argv[i];
    // Arguments without "--" end up here: "-x" and "-" are unknown flags, and the first other word
    // must be passwd. A bare "--" goes on below and fails there as an unknown flag.
    if (arg.size() < 2 || arg.substr(0, 2) != "--") {
      if (!arg.empty() && arg.front() == '-') {
        *error = "kadrun: unknown flag " + quoted(arg) + " (see kadrun --help)";
        return false;
      }
      if (have_command) {
        *error = "kadrun: unexpected argument " + quoted(arg);
        return false;
      }
      if (arg != "passwd") {
        *error = "kadrun: unknown command " + quoted(arg) + " (the only command is passwd)";
        return false;
      }
      have_command = true;
      result.mode = Mode::passwd;
      continue;
    }
    const auto eq = arg.find('=');
    // Without '=' eq is npos, and substr() then returns the whole argument.
    const std::string_view name = arg.substr(0, eq);
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (name == f.name) flag = &f;
    if (flag == nullptr) {
      *error = "kadrun: unknown flag " + quoted(name) + " (see kadrun --help)";
      return false;
    }
    Given g{std::string(name), {}};
    if (!flag->takes_value) {
      if (eq != std::string_view::npos) {
        *error = "kadrun: " + g.name + " takes no value";
        return false;
      }
    } else if (eq != std::string_view::npos) {
      // "--serial=" gives an empty value, which counts as given and selects the pseudo-terminal
      // over a device named in the file.
      g.value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc && argv[i + 1] != nullptr) {
      // Takes the next argument whatever it looks like, so "--dir --help" names a directory
      // "--help". The increment keeps it from being read again as a flag.
      g.value = argv[++i];
    } else {
      *error = "kadrun: " + g.name + " needs a value";
      return false;
    }
    given.push_back(std::move(g));
  }

  // --help and --version answer without looking at the station directory.
  for (const Given& g : given) {
    // --help wins over --version in either order, and both win over passwd.
    if (g.name == "--help") result.mode = Mode::help;
    if (g.name == "--version" && result.mode != Mode::help) result.mode = Mode::version;
  }

  for (const Given& g : given) {
    // Each --dir is checked, and the last one counts.
    if (g.name != "--dir") continue;
    if (g.value.empty() || has_control_bytes(g.value)) {
      *error = "kadrun: --dir: bad value " + quoted(g.value) + " (a directory path)";
      return false;
    }
    result.settings.dir = g.value;
  }
  // A broken settings file stops a normal run and passwd, but not --help or --version.
  if (result.mode == Mode::run || result.mode == Mode::passwd) {
    if (!read_settings_file(settings_path(result.settings.dir), &result.settings, error))
      return false;
  }

  // Runs in every mode, so "--help --scale 9" is still an error. A repeated flag takes its last
  // value.
  for (const Given& g : given) {
    if (g.name == "--serial") {
      if (has_control_bytes(g.value)) {
        *error = "kadrun: --serial: bad value " + quoted(g.value) + " (a device path)";
        return false;
      }
      result.settings.serial = g.value;
    } else if (g.name == "--scale") {
      // Blanks around the number are dropped, as they are for a value in the file.
      const auto n = whole_number(trim(g.value), 1, 8);
      if (!n) {
        *error = "kadrun: --scale: bad value " + quoted(g.value) + " (a whole number from 1 to 8)";
        return false;
      }
      result.settings.scale = *n;
    } else if (g.name == "--no-mouse") {
      // The flag can only switch the mouse off; there is none that overrides "mouse = off" in the
      // file.
      result.settings.mouse = false;
    } else if (g.name == "--screenshot") {
      if (g.value.empty() || has_control_bytes(g.value)) {
        *error = "kadrun: --screenshot: bad value " + quoted(g.value) + " (a PNG file path)";
        return false;
      }
      result.settings.screenshot = g.value;
    }
  }
  *out = std::move(result);
  return true;
}

// Kept in step with kFlags and kKeys by hand. The layout matters to optionlist::parse_help():
// entries are indented by two, one blank stands before a placeholder and at least two before the
// description. "  --dir DIR           station directory" thus reads as --dir with the value DIR.
std::string usage_text() {
  return "Usage: kadrun [--dir DIR] [--serial DEVICE] [--scale N] [--no-mouse] [--screenshot FILE]\n"
         "       kadrun [options] passwd\n"
         "       kadrun --help | --version\n"
         "\n"
         "ZAVORIN attendance logging station.  It reads three-byte attendance frames\n"
         "(staff number, bay, status) from the logging unit on a serial line at 9600\n"
         "baud, 8N1, shows each event in the employee table and appends it to that\n"
         "employee's attendance log.\n"
         "\n"
         "The station directory (--dir, default: the current directory) holds:\n"
         "  kadrun.dat    the employee register\n"
         "  kadrun.conf   the settings (see below)\n"
         "  NAME          one attendance log per employee, named after the employee\n"
         "  kadrun.pty    while running without a serial device: the path of the\n"
         "                pseudo-terminal that stands in for the line\n"
         "\n"
         "Commands:\n"
         "  passwd              set the administrator password that unlocks ADD/DEL\n"
         "\n"
         "Flags (they override the settings file):\n"
         "  --dir DIR           station directory\n"
         "  --serial DEVICE     serial device of the logging unit, e.g. /dev/ttyUSB0;\n"
         "                      empty: open a pseudo-terminal instead\n"
         "  --scale N           window scale 1 to 8 (default: 2 on a large desktop, else 1)\n"
         "  --no-mouse          run as if no mouse were attached\n"
         "  --screenshot FILE   write the screen to FILE (PNG) once the station has\n"
         "                      drawn it and has nothing to do, then end (status 0)\n"
         "  --help              show this text\n"
         "  --version           show the version\n"
         "Flags take their value as '--flag VALUE' or '--flag=VALUE'.\n"
         "\n"
         "Settings file kadrun.conf: 'key = value' lines; '#' starts a comment line.\n"
         "  serial = DEVICE         as --serial (default: a pseudo-terminal)\n"
         "  scale = N               as --scale, 1 to 8 (default: automatic)\n"
         "  mouse = on|off          off: as --no-mouse (default: on)\n"
         "  admin_password = HASH   password hash written by 'kadrun passwd'\n"
         "  frame_gap_ms = N        1 to 60000: bytes further apart than this start a\n"
         "                          new attendance frame (default: 500)\n"
         "\n"
         "Exit status: 1 after EXIT, 2 for a bad command line or settings file.\n";
}

std::string version_text() { return std::string("kadrun (ZAVORIN) ") + ZAVORIN_VERSION; }

// Checks the value, builds the new text in memory, writes it to a temporary file and renames that
// over the old one. Until the rename, a failure leaves the old file as it was.
bool write_setting(const std::string& conf_path, const std::string& key, const std::string& value,
                   std::string* error) {
  const Key* rule = find_key(key);
  if (rule == nullptr) {
    *error = "kadrun: " + shown(conf_path) + ": cannot set unknown key " + quoted(key);
    return false;
  }
  // The rule needs a Settings to store into; this one is thrown away, as only the check matters.
  Settings scratch;
  // Reading trims values, so one with blanks at its ends would not come back the same and is
  // refused.
  if (trim(value) != value || !rule->apply(value, &scratch)) {
    *error = "kadrun: " + shown(conf_path) + ": cannot set " + bad_value(key, value, rule->expected);
    return false;
  }

  std::vector<std::string> lines;
  bool missing = false;
  if (!read_lines(conf_path, &lines, &missing, error)) return false;
  const std::string new_line = key + " = " + value;
  std::string text;
  bool placed = false;
  for (const std::string& line : lines) {
    // Comments, blank lines and other keys are copied as they stand; "#scale = 2" has no key and
    // so is not replaced. The first line with the key is replaced in its place.
    const auto k = line_key(line, nullptr);
    if (k && *k == key) {
      if (!placed) text += new_line + "\n";  // later copies of the key go
      placed = true;
      continue;
    }
    text += line + "\n";
  }
  // A key the file did not have goes at the end.
  if (!placed) text += new_line + "\n";

  // Placed beside the target because rename() cannot cross file systems.
  std::string temp = conf_path + ".XXXXXX";
  // mkstemp() writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());  // created with mode 0600
  if (fd < 0) {
    *error = "kadrun: " + shown(conf_path) + ": cannot create a temporary file: " + std::strerror(errno);
    return false;
  }
  temp.assign(name.data());
  const char* failed = nullptr;
  int err = 0;
  // Saves errno at once, before close() or unlink() can overwrite it.
  auto fail_at = [&](const char* what) {
    failed = what;
    err = errno;
  };
  // The first failing step skips the rest. The data is synced before the rename, so that a crash
  // cannot leave the final name on a file whose content never reached the disk. The new file has
  // mode 0600 whatever mode the old one had.
  if (::fchmod(fd, 0600) != 0) fail_at("cannot set permissions");
  else if (!write_fully(fd, text)) fail_at("cannot write");
  else if (::fsync(fd) != 0) fail_at("cannot sync");
  // Runs even after a failure, to release the descriptor, but its own error never replaces an
  // earlier one.
  if (::close(fd) != 0 && failed == nullptr) fail_at("cannot write");
  // The rename swaps the files in one step: another program opening the path finds either the old
  // text or the new, not a part of it.
  if (failed == nullptr && std::rename(temp.c_str(), conf_path.c_str()) != 0) fail_at("cannot replace");
  if (failed != nullptr) {
    ::unlink(temp.c_str());
    *error = "kadrun: " + shown(conf_path) + ": " + failed + ": " + std::strerror(err);
    return false;
  }
  // The rename is durable only once the directory is synced too.
  const int dir = ::open(directory_of(conf_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a directory that cannot be opened or synced does not
  // change the result.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace platform

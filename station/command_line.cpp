#include "station/command_line.h"

#include <string_view>
#include <vector>

#ifndef ZAVORIN_VERSION
#define ZAVORIN_VERSION "unknown"
#endif

namespace station {

namespace {

using namespace values;

struct Flag {
  const char* name;
  bool takes_value;
};

}  // namespace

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
    if (arg.size() < 2 || arg.substr(0, 2) != "--") {
      if (!arg.empty() && arg.front() == '-') {
        *error = "unknown flag " + quoted(arg) + " (see kadrun --help)";
        return false;
      }
      if (have_command) {
        *error = "unexpected argument " + quoted(arg);
        return false;
      }
      if (arg != "passwd") {
        *error = "unknown command " + quoted(arg) + " (see kadrun --help)";
        return false;
      }
      have_command = true;
      result.mode = result.command = Mode::passwd;
      continue;
    }
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (name == f.name) flag = &f;
    if (flag == nullptr) {
      *error = "unknown flag " + quoted(name) + " (see kadrun --help)";
      return false;
    }
    Given g{std::string(name), {}};
    if (!flag->takes_value) {
      if (eq != std::string_view::npos) {
        *error = g.name + " takes no value";
        return false;
      }
    } else if (eq != std::string_view::npos) {
      g.value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc && argv[i + 1] != nullptr) {
      g.value = argv[++i];
    } else {
      *error = g.name + " needs a value";
      return false;
    }
    given.push_back(std::move(g));
  }

  // --help and --version answer without looking at the station directory.
  for (const Given& g : given) {
    if (g.name == "--help") result.mode = Mode::help;
    if (g.name == "--version" && result.mode != Mode::help) result.mode = Mode::version;
  }

  for (const Given& g : given) {
    if (g.name != "--dir") continue;
    if (g.value.empty() || has_control_bytes(g.value)) {
      *error = "--dir: bad value " + quoted(g.value) + " (a directory path)";
      return false;
    }
    result.settings.dir = g.value;
  }
  if (result.mode == Mode::run || result.mode == Mode::passwd) {
    if (!read_settings_file(settings_path(result.settings.dir), &result.settings, error))
      return false;
  }

  for (const Given& g : given) {
    if (g.name == "--serial") {
      if (has_control_bytes(g.value)) {
        *error = "--serial: bad value " + quoted(g.value) + " (a device path)";
        return false;
      }
      result.settings.serial = g.value;
    } else if (g.name == "--scale") {
      const auto n = whole_number(trim(g.value), 1, stationdir::kMaxScale);
      if (!n) {
        *error = "--scale: bad value " + quoted(g.value) + " (a whole number from 1 to 8)";
        return false;
      }
      result.settings.scale = *n;
    } else if (g.name == "--no-mouse") {
      result.settings.mouse = false;
    } else if (g.name == "--screenshot") {
      if (g.value.empty() || has_control_bytes(g.value)) {
        *error = "--screenshot: bad value " + quoted(g.value) + " (a PNG file path)";
        return false;
      }
      result.settings.screenshot = g.value;
    }
  }
  *out = std::move(result);
  return true;
}

std::string usage_text(Mode command) {
  if (command == Mode::passwd)
    return "Usage: kadrun [--dir DIR] passwd\n"
           "\n"
           "Sets the administrator password that unlocks ADD/DEL: asked twice without\n"
           "echo, or read as one line from standard input.  1 to 9 printable\n"
           "characters.  Only a salted hash is stored, as admin_password in\n"
           "DIR/kadrun.conf, which is then readable by its owner only.\n"
           "\n"
           "Flags:\n"
           "  --dir DIR           station directory\n"
           "  --help              show this text\n";
  return "Usage: kadrun [--dir DIR] [--serial DEVICE] [--scale N] [--no-mouse] [--screenshot FILE]\n"
         "       kadrun [options] passwd\n"
         "       kadrun report [days|events] [report options]\n"
         "       kadrun sync [--dir DIR] [--once] [--create-schema]\n"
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
         "  report              report the attendance logs by day or by event\n"
         "  sync                ship the attendance logs and the register to the\n"
         "                      central database (see kadrun sync --help)\n"
         "\n"
         "Flags (they override the settings file):\n"
         "  --dir DIR           station directory\n"
         "  --serial DEVICE     serial device of the logging unit, e.g. /dev/ttyUSB0,\n"
         "                      waited for while it is missing; empty: open a\n"
         "                      pseudo-terminal instead\n"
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
         "  database = CONNINFO     central database for 'kadrun sync' (libpq connection\n"
         "                          string or service=NAME; passwords go in ~/.pgpass)\n"
         "  station_id = ID         this station's name there (default: the host name)\n"
         "  status_in = 1,3         status numbers that start work, for 'kadrun report'\n"
         "  status_out = 2,4        status numbers that end work, for 'kadrun report'\n"
         "  max_shift_hours = N     1 to 168: longest in-to-out pair counted (default: 16)\n"
         "  repeat_seconds = N      0 to 3600: the same status again this soon is named\n"
         "                          as a repeat (default: 60)\n"
         "\n"
         "Exit status: 1 after EXIT, SIGTERM or SIGINT (frames already received are\n"
         "stored first); 2 for a bad command line or settings file, a station\n"
         "directory where no file can be made and synced, or a serial device that can\n"
         "never serve (no terminal, no permission); 255 when no display can be used.\n";
}

std::string version_text() { return std::string("kadrun (ZAVORIN) ") + ZAVORIN_VERSION; }

}  // namespace station

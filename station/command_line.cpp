/*
 * Turns the command line into Options. define() sets up one CLI11 parser that both
 * parse_command_line() and usage_text() use, so the flags accepted and the help shown come from
 * the same definitions. A parse puts the raw flag texts into a Given; parse_command_line() then
 * rejects leftover words, answers --version, checks --dir, reads the settings and password files
 * of that directory and lays the other flags over them. That order matters, because --dir decides
 * which files are read and a later step overwrites an earlier one.
 */
#include "station/command_line.h"

#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include "command_line/command_line.h"
#include "helpers/helper_programs.h"
#include "settings/settings.h"
#include "stationdir/exit_status.h"
#include "version/version.h"

namespace station {

namespace {



// The flags as given, before they are checked: --help and --version answer
// without looking at the values or the station directory.
struct Given {
  // An optional tells a flag left out from one given an empty value: without --serial the file's
  // device stays, while '--serial=' replaces it with the empty one. The --dir after `passwd` has a
  // field of its own because that subcommand defines its own option.
  std::optional<std::string> dir, passwd_dir, serial, scale, screenshot;
  bool no_mouse = false, fullscreen = false, version = false;
};

// Stands above the options in the help. The settings keys and exit statuses are left out here
// because define() generates them into the footer.
const char kDescription[] =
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
    "Flags override the settings file; they take their value as '--flag VALUE'\n"
    "or '--flag=VALUE'.\n";

const char kPasswdDescription[] =
    "Sets the administrator password that unlocks ADD/DEL: asked twice without\n"
    "echo, or read as one line from standard input.  1 to 9 printable\n"
    "characters.  Only a salted hash is stored, in DIR/kadrun.passwd, readable\n"
    "by its owner only; an admin_password line of an older station is taken out\n"
    "of DIR/kadrun.conf, which stays readable as the umask says.\n";

// The subcommands of `kadrun` that other programs carry out, listed in the
// station's help when their program is installed.
std::vector<CLI::App*> add_other_programs(CLI::App& app) {
  std::vector<CLI::App*> added;
  for (const helpers::Subcommand& sub : helpers::kSubcommands) {
    char path[4096];
    // The execute check leaves out a program that exists but could not be started. Its name is
    // then no subcommand for the parser and ends up as an unknown command.
    if (helpers::helper_path(helpers::Caller::helper, sub.program, path, sizeof path) && ::access(path, X_OK) == 0)
      added.push_back(app.add_subcommand(sub.name, sub.description));
  }
  return added;
}

// The station's command line.  `passwd` takes the station's flags after it
// too (they fall through to the program), but names only --dir as its own.
struct Commands {
  CLI::App* passwd;
  std::vector<CLI::App*> others;  // of other programs: only `kadrun NAME ...` runs them
};

// The options hold references to the fields of `given`, which therefore has to outlive any parse
// of `app`.
Commands define(CLI::App& app, Given& given) {
  app.description(kDescription);
  app.footer(settings_help() + "\n" + stationdir::exit_status_help("kadrun"));
  app.get_formatter()->column_width(22);
  app.set_help_flag("--help", "show this text");
  // Words CLI11 does not know are collected instead of thrown as its own error, so that
  // extra_error() can word the reason.
  app.allow_extras();
  // Options copy these defaults when they are added, so this has to come before the first
  // add_option(). With it '--scale 2 --scale 3' means 3; CLI11 would otherwise refuse the
  // repetition.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // the last one given wins
  app.add_option("--dir", given.dir, "station directory")->type_name("DIR");
  app.add_option("--serial", given.serial,
                 "serial device of the logging unit, e.g. /dev/ttyUSB0,\n"
                 "waited for while it is missing; empty: open a\n"
                 "pseudo-terminal instead")
      ->type_name("DEVICE");
  app.add_option("--scale", given.scale, "window scale 1 to 8 (default: 2 on a large desktop,\nelse 1)")
      ->type_name("N");
  // Without the override '--fullscreen=false' is refused; the flag can only switch on.
  app.add_flag("--fullscreen", given.fullscreen,
               "fill the screen: the largest whole-number scale that\n"
               "fits, centred on black, the pointer kept on the\n"
               "station's screen")
      ->disable_flag_override();
  app.add_flag("--no-mouse", given.no_mouse, "run as if no mouse were attached")->disable_flag_override();
  app.add_option("--screenshot", given.screenshot,
                 "write the screen to FILE (PNG) once the station has\n"
                 "drawn it and has nothing to do, then end (status 0)")
      ->type_name("FILE");
  app.add_flag("--version", given.version, "show the version")->disable_flag_override();

  CLI::App* passwd = app.add_subcommand("passwd", "set the administrator password that unlocks ADD/DEL");
  passwd->footer(kPasswdDescription);
  passwd->fallthrough();
  passwd->set_help_flag("--help", "show this text");
  passwd->add_option("--dir", given.passwd_dir, "station directory")->type_name("DIR");
  command_line::add_completion_helper(app);
  command_line::add_completion_helper(*passwd);
  return {passwd, add_other_programs(app)};
}

// Where `word` first stands on the command line, or argc.
int position_of(int argc, char** argv, const std::string& word) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == word) return i;
  // A word that is not found sorts behind every word that is.
  return argc;
}

// The first word CLI11 did not take: a word after `passwd` is one too
// many, one before it no command.
std::string extra_error(const std::string& arg, bool after_passwd) {
  // The length test keeps a lone "-" from counting as a flag. Without passwd, "-x" is reported as
  // an unknown argument and "foo" as an unknown command.
  if (after_passwd || (arg.size() > 1 && arg.front() == '-')) return command_line::unknown(arg) + command_line::see_help();
  return "unknown command " + values::quoted(arg) + command_line::see_help();
}

}  // namespace

bool parse_command_line(int argc, char** argv, Options* out, std::string* error) {
  Given given;
  CLI::App app{"", "kadrun"};
  const Commands commands = define(app, given);
  CLI::App* passwd = commands.passwd;
  // Filled aside and moved to *out only on success, since a failed settings read may leave its
  // target partly changed.
  Options result;
  // CLI11 takes "--flag=" for a flag without its value; it is the empty one.
  std::vector<std::string> args;
  // CLI11 takes the words of a vector from its back, so they go in last to first, without the
  // program name: 'kadrun --dir X' becomes {"X", "--dir"}.
  for (int i = argc - 1; i >= 1; --i) {
    const std::string arg = argv[i];
    // Matches only when the sole '=' is the last character and a name stands before it: "--dir="
    // is split, "--dir=a=" and "--=" are passed on whole.
    if (arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
      // The value goes in before its flag because the list is reversed; CLI11 then reads
      // "--serial" followed by "".
      args.push_back("");
      args.push_back(arg.substr(0, arg.size() - 1));
    } else {
      args.push_back(arg);
    }
  }
  // CallForHelp is itself a ParseError, so its handler has to come first or --help would be
  // reported as an error.
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    result.mode = Mode::help;
    result.command = passwd->parsed() ? Mode::passwd : Mode::run;
    if (given.passwd_dir) given.dir = given.passwd_dir;
    if (given.dir) result.settings.dir = *given.dir;
    *out = std::move(result);
    return true;
  } catch (const CLI::ParseError& e) {
    *error = command_line::reason(e) + command_line::see_help();
    return false;
  }
  // remaining() does not look into subcommands, so the leftovers of passwd are added by hand. This
  // check comes before --version, so 'kadrun --version foo' is an error.
  std::vector<std::string> extras = app.remaining();
  for (const std::string& word : passwd->remaining()) extras.push_back(word);
  if (!extras.empty()) {
    const std::string& first = extras.front();
    *error = extra_error(first, passwd->parsed() && position_of(argc, argv, first) > position_of(argc, argv, "passwd"));
    return false;
  }
  // Reached by a line such as 'kadrun --dir X report': the dispatcher looks only at the first
  // word, so the station gets the whole line.
  for (const CLI::App* other : commands.others)
    if (other->parsed()) {
      *error = "the command " + values::quoted(other->get_name()) + " comes first, as in 'kadrun " + other->get_name() +
               " --dir DIR'";
      return false;
    }
  // --version below changes only `mode`, so `command` still names passwd for 'kadrun passwd
  // --version'.
  if (passwd->parsed()) result.mode = result.command = Mode::passwd;
  // When --dir stands both before and after passwd, the one after it wins.
  if (given.passwd_dir) given.dir = given.passwd_dir;
  if (given.version) {
    if (given.dir) result.settings.dir = *given.dir;
    result.mode = Mode::version;
    *out = std::move(result);
    return true;
  }

  if (given.dir) {
    if (given.dir->empty() || values::has_control_bytes(*given.dir)) {
      *error = "--dir: bad value " + values::quoted(*given.dir) + " (a directory path)";
      return false;
    }
    result.settings.dir = *given.dir;
  }
  // Needs the final directory, and has to run before the remaining flags are applied, or the file
  // would override them.
  if (!read_settings_file(settings_path(result.settings.dir), &result.settings, error)) return false;
  // `kadrun passwd` replaces the password file whatever it holds.
  if (result.mode != Mode::passwd && !read_password_file(result.settings.dir, &result.settings, error)) return false;

  if (given.serial) {
    if (values::has_control_bytes(*given.serial)) {
      *error = "--serial: bad value " + values::quoted(*given.serial) + " (a device path)";
      return false;
    }
    result.settings.serial = *given.serial;
  }
  if (given.scale) {
    // Blanks around the number are accepted, but 0 is not, although Settings uses it for
    // automatic; leaving the flag out keeps the file's value.
    const auto n = values::whole_number(values::trim(*given.scale), 1, stationdir::kMaxScale);
    if (!n) {
      *error = "--scale: bad value " + values::quoted(*given.scale) + " (a whole number from 1 to 8)";
      return false;
    }
    result.settings.scale = *n;
  }
  // Both flags work one way: a mouse switched off or a full screen switched on in the file cannot
  // be undone from the command line.
  if (given.no_mouse) result.settings.mouse = false;
  if (given.fullscreen) result.settings.fullscreen = true;
  if (given.screenshot) {
    // An empty path would look the same in Settings as no --screenshot at all.
    if (given.screenshot->empty() || values::has_control_bytes(*given.screenshot)) {
      *error = "--screenshot: bad value " + values::quoted(*given.screenshot) + " (a PNG file path)";
      return false;
    }
    result.settings.screenshot = *given.screenshot;
  }
  *out = std::move(result);
  return true;
}

std::string usage_text(Mode command) {
  Given given;
  CLI::App app{"", "kadrun"};
  const Commands commands = define(app, given);
  // The argument is the parent's name, which puts "kadrun passwd" in the usage line. Nothing has
  // been parsed here, so app.help() below describes the whole program and not a selected
  // subcommand.
  if (command == Mode::passwd) return commands.passwd->help("kadrun");
  return app.help();
}

std::string version_text() { return std::string("kadrun (ZAVORIN) ") + ZAVORIN_VERSION; }

}  // namespace station

// The station program's command line: the flags override the settings file.
//
// Error texts are bare reasons (the caller's reporter adds the program's
// prefix); on any error the program ends with the usage status.
#pragma once

#include <string>

#include "settings/settings.h"

namespace station {

enum class Mode { run, passwd, help, version };

struct Options {
  Mode mode = Mode::run;
  Mode command = Mode::run;  // the command named (passwd), also with --help
  Settings settings;
};

// Parses `kadrun [--dir DIR] [--serial DEVICE] [--scale N] [--fullscreen] [--no-mouse]
// [--screenshot FILE] [--help] [--version] [passwd]`: finds --dir, reads
// DIR/kadrun.conf, then applies the flags over it.  With --help or
// --version the settings file is not read, so a broken file cannot hide
// the help.
bool parse_command_line(int argc, char** argv, Options* out, std::string* error);

// The usage of the station, or with Mode::passwd of `kadrun passwd`.
std::string usage_text(Mode command = Mode::run);
std::string version_text();  // "kadrun (ZAVORIN) <version>"

}  // namespace station

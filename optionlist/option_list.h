// The options and subcommands that a program's --help text and its manual
// page source name.  The bash completion is made from the --help side at
// build time, and the suite compares both sides, so help, manual and
// completion cannot drift apart.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace optionlist {

struct Option {
  std::vector<std::string> names;  // "-h", "--help", ... as written
  std::string value;               // the value's placeholder ("DIR"); empty: a plain flag
};

struct Help {
  std::vector<Option> options;
  std::vector<std::string> subcommands;
};

// Reads a --help text.  An option is an indented line whose first word
// starts with '-': "  --dir DIR    text" or, as CLI11 writes them,
// "  -h,--help    text" and "  --from TEXT    text".  A subcommand is an
// indented word under a heading that ends in "ommands:" ("Commands:",
// "Subcommands:"), up to the next blank or unindented line; a line indented
// deeper than the entries before it continues their text.  And a plain
// lower-case word after `command` ("kadrun", "kadrun sync") in the usage
// lines ("Usage: kadrun [options] passwd" and the indented lines under it
// that start with `command`).
Help parse_help(const std::string& text, const std::string& command = "");

// Every option name of `help`, long and short.
std::set<std::string> names_of(const Help& help);

// Reads a manual page in scdoc source.  An option entry is a line that
// starts with a bold option, "*--dir* _DIR_" or "*-h*, *--help*"; entries
// under "# OPTIONS" belong to the program (key ""), entries under a
// "## NAME" heading inside "# COMMANDS" to subcommand NAME.  Entries
// anywhere else are ignored.  Every "## NAME" of "# COMMANDS" is a key,
// even one without options.
std::map<std::string, std::set<std::string>> parse_manual_source(const std::string& text);

}  // namespace optionlist

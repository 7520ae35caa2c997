// The options a manual page source (scdoc) names, for the test that holds
// each page to its program's command line.
#pragma once

#include <map>
#include <set>
#include <string>

namespace testing_host {

// An option entry is a line that starts with a bold option, "*--dir* _DIR_"
// or "*-h*, *--help*"; entries under "# OPTIONS" belong to the program (key
// ""), entries under a "## NAME" heading inside "# COMMANDS" to subcommand
// NAME.  Entries anywhere else are ignored.  Every "## NAME" of
// "# COMMANDS" is a key, even one without options.
std::map<std::string, std::set<std::string>> manual_page_options(const std::string& text);

}  // namespace testing_host

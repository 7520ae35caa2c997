/*
 * Reads the page line by line with a little state: a "# " heading sets the section, a "## "
 * heading sets the subcommand, and a line that starts with "*-" adds its option names to the set
 * those two select. Headings are compared as exact text, so "# OPTIONS" with a trailing space
 * would not open the section.
 */
#include "support/manual_page.h"

#include <cctype>
#include <sstream>

namespace testing_host {

namespace {

// "--long" or "-x".
bool is_option_name(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  const std::size_t start = word[1] == '-' ? 2 : 1;
  if (word.size() <= start || !std::isalnum(static_cast<unsigned char>(word[start]))) return false;
  for (std::size_t i = start; i < word.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  // A double dash takes a name of any length, a single dash just one character: "-h" passes,
  // "-dir" does not.
  return start == 2 || word.size() == 2;
}

}  // namespace

std::map<std::string, std::set<std::string>> manual_page_options(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(text);
  std::string line;
  enum { other, options, commands } section = other;
  bool have_command = false;
  std::string command;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      // Outside COMMANDS a "## " heading selects no subcommand.
      have_command = section == commands;
      if (have_command) {
        std::istringstream words(line.substr(3));
        command.clear();
        words >> command;
        out[command];
      }
      continue;
    }
    if (line.rfind("# ", 0) == 0) {
      const std::string title = line.substr(2);
      section = title == "OPTIONS" ? options : title == "COMMANDS" ? commands : other;
      have_command = false;
      if (section == options) out[""];
      continue;
    }
    if (line.rfind("*-", 0) != 0) continue;
    std::set<std::string>* target = nullptr;
    if (section == options) target = &out[""];
    if (section == commands && have_command) target = &out[command];
    if (target == nullptr) continue;
    // Every bold span of the entry line that is an option name.
    std::size_t pos = 0;
    // For "*-h*, *--help*" the first pair of stars gives "-h"; the search resumes after its
    // closing star and finds "--help". A star without a partner ends the line's scan.
    while ((pos = line.find('*', pos)) != std::string::npos) {
      const std::size_t end = line.find('*', pos + 1);
      if (end == std::string::npos) break;
      const std::string span = line.substr(pos + 1, end - pos - 1);
      if (is_option_name(span)) target->insert(span);
      pos = end + 1;
    }
  }
  return out;
}

}  // namespace testing_host

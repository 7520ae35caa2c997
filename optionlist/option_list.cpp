/*
 * Reads a help text or scdoc source line by line and collects the option names and subcommands in
 * it. parse_help() tracks which section it is in: usage lines go to read_usage_line(), other
 * indented lines are cut by words() and judged by their first word. parse_manual_source() follows
 * headings and picks out bold spans instead. Both accept a name only through is_option_name(), so
 * the two results follow one spelling rule and can be compared.
 */
#include "optionlist/option_list.h"

#include <cctype>
#include <sstream>

namespace optionlist {

namespace {

bool is_blank(const std::string& line) {
  for (char c : line)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_indented(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The words of a line, split at blanks; `gap_after[i]` tells whether two
// or more blanks follow word i (help texts put the description there).
std::vector<std::string> words(const std::string& line, std::vector<bool>* gap_after) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Blanks at the end of the line lead here; without this stop they would add an empty word.
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    out.push_back(line.substr(start, i - start));
    std::size_t blanks = 0;
    while (i + blanks < line.size() && std::isspace(static_cast<unsigned char>(line[i + blanks]))) ++blanks;
    // One entry per word, so the indexes match the result. "--dir DIR    text" gives false, true,
    // true: the end of the line counts as a gap.
    if (gap_after != nullptr) gap_after->push_back(blanks >= 2 || i + blanks >= line.size());
  }
  return out;
}

// Takes "-" with exactly one letter or digit, or "--" with a letter or digit and then letters,
// digits, '-' or '_'. "-h" and "--no-mouse" pass; "-", "--", "-ab" and "--dir=X" do not.
bool is_option_name(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  const std::size_t start = word[1] == '-' ? 2 : 1;
  if (word.size() <= start || !std::isalnum(static_cast<unsigned char>(word[start]))) return false;
  for (std::size_t i = start; i < word.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return start == 2 || word.size() == 2;  // "--long" or "-x"
}

// "-h,--help" or "--dir" into its names; none when the word is not one.
std::vector<std::string> split_names(const std::string& word) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // start may equal the size: after "-h," one empty part is left, which is skipped.
  while (start <= word.size()) {
    const std::size_t comma = word.find(',', start);
    const std::string part = word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) {
      // One bad part voids the whole word: "-h,text" gives no names, not just "-h".
      if (!is_option_name(part)) return {};
      names.push_back(part);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Capitals, digits, dots and brackets fail, which keeps "DIR", "[options]" and "kadrun.dat" from
// being taken for subcommands.
bool is_command_word(const std::string& word) {
  if (word.empty() || !std::islower(static_cast<unsigned char>(word[0]))) return false;
  for (char c : word)
    if (!std::islower(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Keeps the list in order of first sight without duplicates, since a usage line and a commands
// section may both name passwd.
void add_subcommand(Help* help, const std::string& name) {
  for (const std::string& known : help->subcommands)
    if (known == name) return;
  help->subcommands.push_back(name);
}

// The subcommands a usage line names after `command`: "kadrun [options]
// passwd" names passwd; nothing unless the line starts with `command`.
void read_usage_line(const std::string& line, const std::vector<std::string>& command, Help* help) {
  std::vector<std::string> w = words(line, nullptr);
  if (!w.empty() && w[0] == "Usage:") w.erase(w.begin());
  // The size test must come before the comparison below, which indexes w by the positions of
  // command.
  if (command.empty() || w.size() < command.size()) return;
  for (std::size_t i = 0; i < command.size(); ++i)
    if (w[i] != command[i]) return;
  for (std::size_t i = command.size(); i < w.size(); ++i)
    if (is_command_word(w[i])) add_subcommand(help, w[i]);
}

Help parse_help(const std::string& text, const std::string& command_line) {
  Help help;
  const std::vector<std::string> command = words(command_line, nullptr);
  std::istringstream in(text);
  std::string line;
  bool in_commands = false, in_usage = false;
  // Indentation of the section's entries; lines indented deeper continue
  // the entry above them.
  std::size_t entry_indent = std::string::npos;
  while (std::getline(in, line)) {
    // Only "Usage:" at the very start of a line opens the usage section; indented lines keep it
    // open and an empty or unindented line ends it.
    if (line.rfind("Usage:", 0) == 0) in_usage = true;
    else if (!is_indented(line)) in_usage = false;
    if (in_usage) {
      read_usage_line(line, command, &help);
      continue;
    }
    if (is_blank(line) || !is_indented(line)) {
      std::string heading = line;
      while (!heading.empty() && std::isspace(static_cast<unsigned char>(heading.back()))) heading.pop_back();
      // An empty line gives an empty heading, so it ends a commands section too.
      in_commands = ends_with(heading, "ommands:");
      entry_indent = std::string::npos;
      continue;
    }
    const std::size_t indent = line.find_first_not_of(" \t");
    // With entries at indent 2, a line at indent 22 is description text, even if it begins with
    // '-' or a lower-case word.
    if (entry_indent != std::string::npos && indent > entry_indent) continue;
    std::vector<bool> gap_after;
    std::vector<std::string> w = words(line, &gap_after);
    if (w.empty()) continue;
    // "-h, --help": names separated by a comma and a blank are one word.
    while (w.size() > 1 && w[0].back() == ',' && w[1][0] == '-') {
      // Joining drops the first gap so that gap_after[0] describes the joined word: "-h, --help
      // text" has gaps false, true, true and keeps true, true.
      w[0] += w[1];
      w.erase(w.begin() + 1);
      gap_after.erase(gap_after.begin());
    }
    // In "--scale N    text" the first gap is false, so N becomes the value; in "--help    text"
    // it is true and the value stays empty.
    if (w[0][0] == '-') {
      Option option;
      option.names = split_names(w[0]);
      if (option.names.empty()) continue;
      // A placeholder follows the names after one blank; the description
      // after two or more.
      if (w.size() > 1 && !gap_after[0] && w[1][0] != '-') option.value = w[1];
      help.options.push_back(std::move(option));
      // Only an accepted entry sets the indent, so a stray line cannot hide the entries below it.
      entry_indent = indent;
    } else if (in_commands && is_command_word(w[0])) {
      add_subcommand(&help, w[0]);
      entry_indent = indent;
    }
  }
  return help;
}

std::set<std::string> names_of(const Help& help) {
  std::set<std::string> names;
  for (const Option& option : help.options) names.insert(option.names.begin(), option.names.end());
  return names;
}

std::map<std::string, std::set<std::string>> parse_manual_source(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(text);
  std::string line;
  enum { other, options, commands } section = other;
  bool have_command = false;
  std::string command;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      // Outside "# COMMANDS" a "## " heading selects no command; inside "# OPTIONS" the entries
      // after it still go to key "".
      have_command = section == commands;
      if (have_command) {
        std::vector<bool> unused;
        const auto w = words(line.substr(3), &unused);
        command = w.empty() ? "" : w[0];
        // Indexing alone inserts the key with an empty set.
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
    // Stars are taken in pairs: in "*-h*, *--help*" the first pair is at 0 and 3, the search
    // resumes at 4, and the second pair is at 6 and 13. An unpaired star ends the search.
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

}  // namespace optionlist

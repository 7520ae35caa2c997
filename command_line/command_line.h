// What every program's command line shares on top of CLI11: its parse
// errors said in one form through the one reporter, with the one status of
// a bad command line, strict numbers (the whole text is the number: no
// sign, no blanks), and the hidden flag that tells the bash completion
// what the command line holds.
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "messages/messages.h"
#include "stationdir/exit_status.h"

namespace command_line {

// A word the command line did not take (CLI11's remaining(), with
// allow_extras): "unknown flag --colour", "unexpected argument 'x'".
inline std::string unknown(const std::string& word) {
  if (word.size() > 1 && word.rfind("-", 0) == 0) return "unknown flag " + word.substr(0, word.find('='));
  return "unexpected argument '" + word + "'";
}

// The reason of a CLI11 parse error in the words of our messages: "--serial
// needs a value", "--no-mouse takes no value", "--dir is given twice",
// any other error as CLI11 words it.
inline std::string reason(const CLI::ParseError& error) {
  const std::string what = error.what();
  std::string flag = what.substr(0, what.find_first_of(": "));
  if (flag.rfind("-", 0) != 0) flag = "--" + flag;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (what.find("flag override") != std::string::npos) return flag + " takes no value";
    if (what.find("At Most") != std::string::npos) return flag + " is given twice";
    return flag + " needs a value";
  }
  // Without allow_extras: "The following argument was not expected: --colour".
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const auto words = what.find(": ");
    if (words != std::string::npos) {
      const std::string rest = what.substr(words + 2);
      return unknown(rest.substr(0, rest.find(' ')));
    }
  }
  return what;
}

// Where a command-line failure sends the user: " (see kadrun sync --help)".
inline std::string see_help() { return " (see " + messages::command() + " --help)"; }

// The one way every program ends on a bad command line: the reason and where
// the usage is, through the one reporter, and the status of a bad command
// line from the one table:
//   kadrun sync: unknown flag --colour (see kadrun sync --help)
inline int refuse(const std::string& reason) {
  messages::say(reason + see_help());
  return stationdir::kExitUsage;
}

// Parses the whole command line: nothing when the program goes on, else the
// status to end with — done after --help was shown, or refuse()'s after a
// flag, value or word CLI11 did not take.
inline std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return stationdir::kExitDone;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    return refuse(reason(e));
  }
  const std::vector<std::string> rest = app.remaining(true);
  if (!rest.empty()) return refuse(unknown(rest.front()));
  return std::nullopt;
}

// The hidden flag: `PROGRAM [SUBCOMMAND] --completion-helper` prints the
// options and subcommands of that command line, as CLI11 holds them, one a
// line, and ends:
//   option<TAB>-h,--help<TAB>             a flag
//   option<TAB>--dir<TAB>DIR              an option and its value's name
//   subcommand<TAB>passwd
// The build makes the bash completion from it (as git's completion asks
// `git CMD --git-completion-helper`).
inline constexpr const char* kCompletionHelper = "--completion-helper";

inline std::string describe(const CLI::App& app) {
  std::string out;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty() || option->nonpositional() == false) continue;  // hidden, or positional
    std::string names;
    for (const std::string& s : option->get_snames()) names += (names.empty() ? "-" : ",-") + s;
    for (const std::string& l : option->get_lnames()) names += (names.empty() ? "--" : ",--") + l;
    out += "option\t" + names + "\t" + (option->get_type_size() == 0 ? "" : option->get_type_name()) + "\n";
  }
  for (const CLI::App* sub : app.get_subcommands({})) out += "subcommand\t" + sub->get_name() + "\n";
  return out;
}

// Gives `app` the hidden flag (call it again for each subcommand).
inline void add_completion_helper(CLI::App& app) {
  app.add_flag_callback(kCompletionHelper, [&app] {
       std::fputs(describe(app).c_str(), stdout);
       std::fflush(stdout);
       std::exit(0);
     })->group("");
}

inline std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t lo, uint64_t hi) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < lo || value > hi) return std::nullopt;
  return value;
}

// A finite decimal number >= 0, such as "320", "0.5" or "0".
inline std::optional<double> parse_non_negative(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace command_line

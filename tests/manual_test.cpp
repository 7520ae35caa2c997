// The manual pages, the programs' command lines and the bash completion name
// the same options and subcommands.  A command line is read from its CLI11
// definitions ("PROGRAM --completion-helper", as the completion is made).
// Subcommands are found on both sides: every one that the program or the
// manual names must be in the other, and its options are compared with
// "PROGRAM SUB --completion-helper".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_line/command_line.h"
#include "settings/settings.h"
#include "stationdir/exit_status.h"
#include "support/manual_page.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

// Standard output of a shell command line; `*status` its exit status.
std::string output_of(const std::string& command, int* status = nullptr) {
  // The command goes through sh, so quotes, pipes and redirections in it work. Only standard
  // output is captured; what the command writes to standard error appears among the test's own
  // output.
  std::FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  // When the pipe cannot be opened `*status` is left as it was, which is why the caller below
  // starts it at -1.
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int raw = ::pclose(p);
  // A command killed by a signal has no exit code and yields -1, which no real exit code (0 to
  // 255) can equal.
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Names in `want` that `have` lacks, in the set's sorted order, each with a blank before it so the
// result can follow a colon. With have {--dir} and want {--dir, --help} it is " --help".
std::string missing_from(const std::set<std::string>& have, const std::set<std::string>& want) {
  std::string out;
  for (const std::string& name : want)
    if (!have.count(name)) out += " " + name;
  return out.empty() ? " (none)" : out;
}

// Compares the sets as a whole, then names the difference in each direction, which is why the
// arguments of missing_from swap places between the two calls. It is an EXPECT, so the remaining
// subcommands are still compared after a mismatch.
void expect_same_options(const std::set<std::string>& manual, const std::set<std::string>& help,
                         const std::string& what) {
  EXPECT_EQ(manual, help) << what << ": in --help but not in the manual:" << missing_from(manual, help)
                          << "; in the manual but not in --help:" << missing_from(help, manual);
}

// The option names and subcommands of a command line, from the lines of
// --completion-helper.
struct Definitions {
  std::set<std::string> options;
  std::set<std::string> subcommands;
};

Definitions read_definitions(const std::string& text) {
  Definitions out;
  std::istringstream in(text);
  std::string kind, names;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::getline(fields, kind, '\t');
    std::getline(fields, names, '\t');
    if (kind == "subcommand") out.subcommands.insert(names);
    if (kind != "option") continue;
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) out.options.insert(name);
  }
  return out;
}

Definitions definitions_of(const std::string& command, int* status) {
  return read_definitions(output_of(command + " " + command_line::kCompletionHelper, status));
}

// `name` is the command as the usage text writes it, which parse_help is given; `binary` is the
// path that is run; `manual` is a file name below MAN_SOURCE_DIR.
struct Program {
  const char* name;
  const char* binary;
  const char* manual;
};

TEST(Manual, NamesTheOptionsAndSubcommandsThatHelpNames) {
  const Program programs[] = {
      {"kadrun", KADRUN_BINARY, "kadrun.1.scd"},
      {"kadrun-unit", KADRUN_UNIT_BINARY, "kadrun-unit.1.scd"},
      {"kadrun web", KADRUN_BINARY " web", "kadrun-web.1.scd"},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.manual);
    const auto manual = manual_page_options(read_file(std::string(MAN_SOURCE_DIR) + "/" + program.manual));
    int status = -1;
    const Definitions defined = definitions_of(program.binary, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(manual.count("")) << "the manual has an OPTIONS section";
    ASSERT_TRUE(defined.options.count("--help")) << "the command line has its options";
    expect_same_options(manual.at(""), defined.options, "the program");

    std::set<std::string> manual_subcommands;
    for (const auto& [name, options] : manual)
      if (!name.empty()) manual_subcommands.insert(name);
    EXPECT_EQ(manual_subcommands, defined.subcommands)
        << "subcommands of the program but not in the manual:" << missing_from(manual_subcommands, defined.subcommands)
        << "; in the manual but not of the program:" << missing_from(defined.subcommands, manual_subcommands);

    std::set<std::string> all = defined.subcommands;
    all.insert(manual_subcommands.begin(), manual_subcommands.end());
    for (const std::string& sub : all) {
      const Definitions sub_defined = definitions_of(std::string(program.binary) + " " + sub, &status);
      EXPECT_EQ(status, 0) << sub;
      const auto entry = manual.find(sub);
      expect_same_options(entry == manual.end() ? std::set<std::string>{} : entry->second, sub_defined.options,
                          "subcommand " + sub);
    }
  }
}

// The settings a program's --help describes are the settings table's own
// entries, word for word: the keys it names, nothing written beside them.
TEST(Manual, HelpDescribesSettingsFromTheTable) {
  const std::pair<const char*, std::string> programs[] = {
      {"kadrun report", std::string(KADRUN_BINARY) + " report --help"},
      {"kadrun sync", std::string(KADRUN_BINARY) + " sync --help"},
  };
  for (const auto& [name, command] : programs) {
    SCOPED_TRACE(name);
    const std::string help = output_of(command);
    const std::string heading = "Settings in DIR/kadrun.conf:\n";
    const auto at = help.find(heading);
    ASSERT_NE(at, std::string::npos) << help;
    const auto start = at + heading.size();
    const std::string part = help.substr(start, help.find("\n\n", start) + 1 - start);
    std::vector<std::string> keys;
    std::vector<std::string_view> views;
    std::istringstream lines(part);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("  ", 0) == 0 && line[2] != ' ') keys.push_back(line.substr(2, line.find(' ', 2) - 2));
    for (const std::string& k : keys) views.push_back(k);
    EXPECT_FALSE(keys.empty());
    EXPECT_EQ(part, station::settings_entries(views));
  }
}

// The exit statuses --help and the manual page show are those of the one
// table: each program's --help shows its lines of it, and each page's EXIT
// STATUS section has an entry for every status of its programs, and no more.
TEST(Manual, ShowsTheExitStatusesOfTheTable) {
  struct Page {
    const char* manual;
    std::vector<std::pair<std::string, std::string>> programs;  // name, command line of its --help
  } pages[] = {
      {"kadrun.1.scd",
       {{"kadrun", KADRUN_BINARY},
        {"kadrun report", std::string(KADRUN_BINARY) + " report"},
        {"kadrun sync", std::string(KADRUN_BINARY) + " sync"}}},
      {"kadrun-unit.1.scd", {{"kadrun-unit", KADRUN_UNIT_BINARY}}},
      {"kadrun-web.1.scd", {{"kadrun web", KADRUN_BINARY " web"}}},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.manual);
    std::set<int> statuses;
    for (const auto& [name, command] : page.programs) {
      EXPECT_NE(output_of(command + " --help").find(stationdir::exit_status_help(name)), std::string::npos) << name;
      for (const stationdir::ExitStatus& e : stationdir::kExitStatuses)
        if (e.program == std::string() || e.program == name) statuses.insert(e.status);
    }
    const std::string manual = read_file(std::string(MAN_SOURCE_DIR) + "/" + page.manual);
    const auto begin = manual.find("\n# EXIT STATUS\n");
    ASSERT_NE(begin, std::string::npos);
    const std::string section = manual.substr(begin + 1, manual.find("\n# ", begin + 1) - begin);
    std::set<int> entries;
    for (std::size_t at = section.find("\n*"); at != std::string::npos; at = section.find("\n*", at + 1)) {
      const std::size_t end = section.find("*\n", at + 2);
      const std::string word = section.substr(at + 2, end - at - 2);
      if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) entries.insert(std::stoi(word));
    }
    EXPECT_EQ(entries, statuses);
  }
}

// The hidden flag tells what CLI11 holds: every option with its names and
// its value's name (none for a flag), every subcommand, nothing hidden or
// positional.
TEST(CompletionHelper, DescribesTheCommandLineCli11Holds) {
  CLI::App app{"Reports", "kadrun"};
  std::string dir, from, kind;
  bool csv = false;
  app.add_option("kind", kind, "days or events");
  app.add_option("--dir", dir, "station directory")->type_name("DIR");
  app.add_option("-f,--from", from, "first day")->type_name("YYYY-MM-DD");
  app.add_flag("--csv", csv, "CSV output");
  app.add_flag("--internal", csv, "not shown")->group("");
  app.add_subcommand("sync", "forward the logs");
  EXPECT_EQ(command_line::describe(app),
            "option\t-h,--help\t\n"
            "option\t--dir\tDIR\n"
            "option\t-f,--from\tYYYY-MM-DD\n"
            "option\t--csv\t\n"
            "subcommand\tsync\n");
}

// What bash offers with the generated completion loaded, for the words
// typed so far (the last one is being completed).
std::string completions(const std::string& program, const std::vector<std::string>& words) {
  // Single quotes keep an empty word as an array element of its own, which stands for completing
  // after a blank. The words themselves must hold no single quote.
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  // Sets the variables bash sets before it calls a completion function, then calls the function
  // directly, since no interactive shell is there to do it. For {kadrun, report, --f} COMP_CWORD
  // is 2, the index of the last word. With no candidates printf still runs its format once, so an
  // empty offer reads as a single newline.
  const std::string script = "source '" + std::string(COMPLETION_DIR) + "/" + program + "'; COMP_WORDS=(" + array +
                             "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _" +
                             (program == "kadrun" ? "kadrun" : "kadrun_unit") +
                             "; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
  // File names are completed relative to the manual sources, whose contents the cases know. The
  // quoted 'EOS' stops the outer sh from expanding ${COMPREPLY[@]}, so bash receives the script
  // unchanged as one argument.
  return output_of("cd '" + std::string(MAN_SOURCE_DIR) + "' && bash -c \"$(cat <<'EOS'\n" + script + "\nEOS\n)\"");
}

TEST(BashCompletion, OffersWhatHelpLists) {
  struct Case {
    const char* program;
    std::vector<std::string> words;
    std::string expected;  // sorted, one a line
  } cases[] = {
      {"kadrun", {"kadrun", "report", "--f"}, "--format\n--from\n"},
      {"kadrun", {"kadrun", ""}, "passwd\nreport\nsync\nweb\n"},
      {"kadrun", {"kadrun", "sync", "--"},
       "--add-station\n--create-schema\n--dir\n--help\n--list-stations\n--once\n--readmit\n--role\n"},
      {"kadrun", {"kadrun", "--s"}, "--scale\n--screenshot\n--serial\n"},
      {"kadrun", {"kadrun", "--dir", "x", "passwd", "--"}, "--dir\n--help\n"},
      {"kadrun", {"kadrun", "--dir", "passwd", "--"}, "--dir\n--fullscreen\n--help\n--no-mouse\n--scale\n--screenshot\n--serial\n--version\n"},
      {"kadrun", {"kadrun", "--screenshot", "kadrun-u"}, "kadrun-unit.1.scd\n"},
      {"kadrun", {"kadrun", "--scale", ""}, "\n"},
      {"kadrun-unit", {"kadrun-unit", "--st"}, "--staff\n--status\n--stream\n"},
      {"kadrun-unit", {"kadrun-unit", "--line", "=", "kadrun.1"}, "kadrun.1.scd\n"},
  };
  for (const Case& c : cases) {
    std::string typed;
    for (const std::string& w : c.words) typed += w + " ";
    EXPECT_EQ(completions(c.program, c.words), c.expected) << typed;
  }
}

}  // namespace
}  // namespace testing_host

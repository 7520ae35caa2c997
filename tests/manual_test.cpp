// The manual pages, --help and the bash completion name the same options
// and subcommands.  Subcommands are found on both sides: every one that
// "PROGRAM --help" or the manual names must be in the other, and its
// options are compared with "PROGRAM SUB --help".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "optionlist/option_list.h"
#include "stationdir/exit_status.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

// Standard output of a shell command line; `*status` its exit status.
std::string output_of(const std::string& command, int* status = nullptr) {
  std::FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int raw = ::pclose(p);
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string missing_from(const std::set<std::string>& have, const std::set<std::string>& want) {
  std::string out;
  for (const std::string& name : want)
    if (!have.count(name)) out += " " + name;
  return out.empty() ? " (none)" : out;
}

void expect_same_options(const std::set<std::string>& manual, const std::set<std::string>& help,
                         const std::string& what) {
  EXPECT_EQ(manual, help) << what << ": in --help but not in the manual:" << missing_from(manual, help)
                          << "; in the manual but not in --help:" << missing_from(help, manual);
}

struct Program {
  const char* name;
  const char* binary;
  const char* manual;
};

TEST(Manual, NamesTheOptionsAndSubcommandsThatHelpNames) {
  const Program programs[] = {
      {"kadrun", KADRUN_BINARY, "kadrun.1.scd"},
      {"kadrun-unit", KADRUN_UNIT_BINARY, "kadrun-unit.1.scd"},
  };
  for (const Program& program : programs) {
    SCOPED_TRACE(program.manual);
    const auto manual = optionlist::parse_manual_source(read_file(std::string(MAN_SOURCE_DIR) + "/" + program.manual));
    int status = -1;
    const auto help = optionlist::parse_help(output_of(std::string(program.binary) + " --help", &status), program.name);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(manual.count("")) << "the manual has an OPTIONS section";
    ASSERT_TRUE(optionlist::names_of(help).count("--help")) << "--help lists its options";
    expect_same_options(manual.at(""), optionlist::names_of(help), "the program");

    std::set<std::string> help_subcommands(help.subcommands.begin(), help.subcommands.end());
    std::set<std::string> manual_subcommands;
    for (const auto& [name, options] : manual)
      if (!name.empty()) manual_subcommands.insert(name);
    EXPECT_EQ(manual_subcommands, help_subcommands)
        << "subcommands in --help but not in the manual:" << missing_from(manual_subcommands, help_subcommands)
        << "; in the manual but not in --help:" << missing_from(help_subcommands, manual_subcommands);

    std::set<std::string> all = help_subcommands;
    all.insert(manual_subcommands.begin(), manual_subcommands.end());
    for (const std::string& sub : all) {
      const auto sub_help = optionlist::parse_help(output_of(std::string(program.binary) + " " + sub + " --help", &status),
                                                   std::string(program.name) + " " + sub);
      EXPECT_EQ(status, 0) << sub << " --help";
      const auto entry = manual.find(sub);
      expect_same_options(entry == manual.end() ? std::set<std::string>{} : entry->second,
                          optionlist::names_of(sub_help), "subcommand " + sub);
    }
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

// The reader understands both our hand-written help and the layout CLI11
// gives a subcommand's help, so CLI11-based subcommands are compared too.
TEST(OptionList, ReadsHandWrittenAndCli11Help) {
  CLI::App app{"Reports", "kadrun"};
  std::string dir, from;
  int hours = 0;
  bool csv = false;
  app.add_option("--dir", dir, "station directory");
  CLI::App* report = app.add_subcommand("report", "attendance report");
  report->add_option("-f,--from", from, "first day");
  report->add_option("--max-hours", hours, "longest shift");
  report->add_flag("--csv", csv, "CSV output");
  app.add_subcommand("sync", "forward the logs");

  struct Case {
    const char* name;
    std::string text;
    const char* command;
    std::vector<std::vector<std::string>> names;
    std::vector<std::string> values;
    std::vector<std::string> subcommands;
  } cases[] = {
      {"hand-written",
       "Usage: kadrun [--dir DIR] [--no-mouse]\n"
       "       kadrun [options] report [--from DAY]\n"
       "  kadrun --help | --version\n"
       "\n"
       "Commands:\n"
       "  passwd              set the password, as the\n"
       "                      station prompt takes it\n"
       "\n"
       "Flags (they override the settings file):\n"
       "  --dir DIR           station directory\n"
       "                      --not-a-flag: a continuation line\n"
       "  --no-mouse          run as if no mouse were attached\n"
       "  -h, --help          show this text\n"
       "Settings file:\n"
       "  serial = DEVICE     as --serial\n",
       "kadrun",
       {{"--dir"}, {"--no-mouse"}, {"-h", "--help"}},
       {"DIR", "", ""},
       {"report", "passwd"}},
      {"CLI11 program", app.help(), "kadrun", {{"-h", "--help"}, {"--dir"}}, {"", "TEXT"}, {"report", "sync"}},
      {"CLI11 subcommand", report->help(), "kadrun report",
       {{"-h", "--help"}, {"-f", "--from"}, {"--max-hours"}, {"--csv"}},
       {"", "TEXT", "INT", ""},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ":\n" + c.text);
    const auto help = optionlist::parse_help(c.text, c.command);
    std::vector<std::vector<std::string>> names;
    std::vector<std::string> values;
    for (const auto& option : help.options) {
      names.push_back(option.names);
      values.push_back(option.value);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(help.subcommands, c.subcommands);
  }
}

// What bash offers with the generated completion loaded, for the words
// typed so far (the last one is being completed).
std::string completions(const std::string& program, const std::vector<std::string>& words) {
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  const std::string script = "source '" + std::string(COMPLETION_DIR) + "/" + program + "'; COMP_WORDS=(" + array +
                             "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _" +
                             (program == "kadrun" ? "kadrun" : "kadrun_unit") +
                             "; printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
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
      {"kadrun", {"kadrun", "--dir", "passwd", "--"}, "--dir\n--help\n--no-mouse\n--scale\n--screenshot\n--serial\n--version\n"},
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

// Writes the bash completion of a program from its own command-line
// definitions: the build runs PROGRAM --completion-helper, then PROGRAM SUB
// --completion-helper for every subcommand it names, and turns the options
// and subcommands CLI11 holds into a completion function.
//   make-bash-completion OUTPUT NAME PROGRAM
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "command_line/command_line.h"

namespace {

// One option under all its spellings, which share the same value.
struct Option {
  std::vector<std::string> names;  // "-h", "--help"
  std::string value;               // the value's name ("DIR"); empty: a plain flag
};

// What one run of the helper flag reported, for the program itself or for one subcommand.
struct Definitions {
  std::vector<Option> options;
  std::vector<std::string> subcommands;
};

// The lines of --completion-helper: "option\tNAMES\tVALUE", "subcommand\tNAME".
Definitions read_definitions(const std::string& text) {
  Definitions out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    // Splits one line at its tabs. The search may find a tab of a later line, so one beyond `end`
    // counts as none. A plain flag's line ends in a tab, which yields an empty third field and so
    // still the three fields asked for below.
    for (std::size_t f = at;;) {
      const std::size_t tab = text.find('\t', f);
      if (tab == std::string::npos || tab > end) {
        fields.push_back(text.substr(f, end - f));
        break;
      }
      fields.push_back(text.substr(f, tab - f));
      f = tab + 1;
    }
    if (fields.size() == 3 && fields[0] == "option") {
      Option option;
      // For "-h,--help" the comma is at 2, giving "-h" and n = 3; then no comma is left, the end
      // at 9 is used, giving "--help", and n = 10 ends the loop.
      for (std::size_t n = 0; n <= fields[1].size();) {
        const std::size_t comma = std::min(fields[1].find(',', n), fields[1].size());
        option.names.push_back(fields[1].substr(n, comma - n));
        n = comma + 1;
      }
      option.value = fields[2];
      out.options.push_back(option);
    } else if (fields.size() == 2 && fields[0] == "subcommand") {
      out.subcommands.push_back(fields[1]);
    }
    at = end + 1;
  }
  return out;
}

// The standard output of PROGRAM ARGS..., or false when it cannot run or
// does not end with status 0.
bool capture(const std::vector<std::string>& argv, std::string* out) {
  // Element 0 is the reading end, element 1 the writing end that becomes the child's standard
  // output.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // execv wants a null-terminated array of pointers; they point into `argv`, which stays alive
    // until the program is replaced. It does not search PATH, so the first word must be a path to
    // the program.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv failed. _exit leaves the parent's copied stdio buffers unflushed,
    // and 127 makes the parent's status check fail.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  // The read loop ends when no writing end is open any more, which is why the parent has just
  // closed its own.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  // Waits only after reading everything: a child blocked on a full pipe would otherwise never end.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Bash identifiers may not hold '-'.
std::string function_name(const std::string& program) {
  // For example, "kadrun-report" becomes "_kadrun_report".
  std::string name = "_";
  for (char c : program) name += (c == '-') ? '_' : c;
  return name;
}

// How a value is completed, from its placeholder: directories, file names
// (devices included), or nothing (numbers and the like).
const char* value_kind(const std::string& placeholder) {
  // Anything that begins with DIR counts as a directory, while the file placeholders must match
  // exactly. TEXT is CLI11's own name for a string value, so a string option without a placeholder
  // of its own completes file names.
  if (placeholder.rfind("DIR", 0) == 0) return "dir";
  if (placeholder == "FILE" || placeholder == "DEVICE" || placeholder == "PATH" || placeholder == "TEXT") return "file";
  return "none";
}

// Writes one branch of the generated flags function, such as: 'sync') flags='-h --help --dir' ;;.
// An empty command is the branch of the program itself.
void write_command_cases(std::ostream& out, const std::string& command, const Definitions& help) {
  std::string flags;
  for (const auto& option : help.options)
    for (const auto& name : option.names) flags += (flags.empty() ? "" : " ") + name;
  out << "    '" << command << "') flags='" << flags << "' ;;\n";
}

}  // namespace

// Asks the program and all its subcommands before the output is opened, so a helper run that fails
// leaves an existing completion file as it was.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make-bash-completion OUTPUT NAME PROGRAM\n");
    return 2;
  }
  const std::string output = argv[1], name = argv[2], program = argv[3];
  const std::string helper = command_line::kCompletionHelper;
  std::string text;
  if (!capture({program, helper}, &text)) {
    std::fprintf(stderr, "make-bash-completion: %s %s failed\n", program.c_str(), helper.c_str());
    return 1;
  }
  const Definitions top = read_definitions(text);
  // The program's own options go under the empty command name, which is also what `command` holds
  // in the generated function until a subcommand is seen.
  std::vector<std::pair<std::string, Definitions>> commands{{"", top}};
  // Goes one level deep: subcommands that a subcommand reports are parsed but not asked in turn.
  for (const std::string& sub : top.subcommands) {
    std::string sub_text;
    if (!capture({program, sub, helper}, &sub_text)) {
      std::fprintf(stderr, "make-bash-completion: %s %s %s failed\n", program.c_str(), sub.c_str(), helper.c_str());
      return 1;
    }
    commands.emplace_back(sub, read_definitions(sub_text));
  }

  std::string subcommands;
  for (const std::string& sub : top.subcommands) subcommands += (subcommands.empty() ? "" : " ") + sub;
  const std::string fn = function_name(name);

  std::ofstream out(output);
  out << "# bash completion for " << name << ", made by the build from '" << name << " " << helper << "'.\n\n";
  // The flags of a command (empty: the program itself).
  out << fn << "_flags() {\n  local flags=''\n  case \"$1\" in\n";
  for (const auto& [command, help] : commands) write_command_cases(out, command, help);
  out << "  esac\n  printf '%s' \"$flags\"\n}\n\n";
  // How the value of flag $2 of command $1 is completed; empty: no value.
  out << fn << "_value() {\n  case \"$1 $2\" in\n";
  // The pattern is command, blank, flag. For the program itself the command is empty, so the
  // pattern is ' --dir' with its leading blank, just as "$1 $2" expands with an empty $1. A plain
  // flag gets no branch and prints nothing, which the generated code reads as "takes no value".
  for (const auto& [command, help] : commands)
    for (const auto& option : help.options)
      if (!option.value.empty())
        for (const auto& flag : option.names)
          out << "    '" << command << " " << flag << "') printf " << value_kind(option.value) << " ;;\n";
  out << "  esac\n}\n\n";
  // Bash normally splits words at '=', so `kadrun sync --dir=/t` arrives as kadrun, sync, --dir,
  // =, /t with COMP_CWORD 4. The loop takes sync as the command and skips the value of --dir; then
  // the previous word '=' sends `flag` back to --dir, whose kind "dir" lists directories that
  // begin with /t.
  out << fn << "() {\n"
      << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" command='' subcommands='" << subcommands << "'\n"
      << "  local i=1 word flag kind\n"
      << "  # Which subcommand the words so far name, skipping the flags' values.\n"
      << "  while [ \"$i\" -lt \"$COMP_CWORD\" ]; do\n"
      << "    word=\"${COMP_WORDS[i]}\"\n"
      << "    if [[ $word == -* ]]; then\n"
      << "      if [ -n \"$(" << fn << "_value \"$command\" \"$word\")\" ]; then\n"
      << "        i=$((i + 1))\n"
      << "        [ \"${COMP_WORDS[i]}\" = '=' ] && i=$((i + 1))\n"
      << "      fi\n"
      << "    elif [ -z \"$command\" ] && [[ \" $subcommands \" == *\" $word \"* ]]; then\n"
      << "      command=\"$word\"\n"
      << "    fi\n"
      << "    i=$((i + 1))\n"
      << "  done\n"
      << "  # The value of a flag, given as '--flag VALUE' or '--flag=VALUE'.\n"
      << "  flag=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      << "  if [ \"$flag\" = '=' ] && [ \"$COMP_CWORD\" -ge 2 ]; then flag=\"${COMP_WORDS[COMP_CWORD-2]}\"; fi\n"
      << "  if [ \"$cur\" = '=' ]; then flag=\"${COMP_WORDS[COMP_CWORD-1]}\"; cur=''; fi\n"
      << "  if [ \"$COMP_CWORD\" -gt 1 ] && [[ $flag == -* ]]; then\n"
      << "    kind=\"$(" << fn << "_value \"$command\" \"$flag\")\"\n"
      << "    case \"$kind\" in\n"
      << "      dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
      << "      file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      << "      none) COMPREPLY=(); return ;;\n"
      << "    esac\n"
      << "  fi\n"
      << "  if [[ $cur == -* ]] || [ -n \"$command\" ] || [ -z \"$subcommands\" ]; then\n"
      << "    COMPREPLY=($(compgen -W \"$(" << fn << "_flags \"$command\")\" -- \"$cur\"))\n"
      << "  else\n"
      << "    COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\"))\n"
      << "  fi\n"
      << "}\n"
      << "complete -F " << fn << " " << name << "\n";
  // Closing flushes what is still buffered, so the check after it also catches a late write error,
  // as well as a file that never opened.
  out.close();
  if (!out) {
    std::fprintf(stderr, "make-bash-completion: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}

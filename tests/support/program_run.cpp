/*
 * Forks and executes the program with its output going to two temporary files, waits for it to
 * end, then reads the files back and deletes them.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_host {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, const std::string& scratch) {
  // Names of their own: tests running at once may share a scratch folder.
  std::string out = scratch + "/program.stdout.XXXXXX", err = scratch + "/program.stderr.XXXXXX";
  const int o = ::mkstemp(out.data());
  const int e = ::mkstemp(err.data());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
    // Set in the child, so the caller's environment stays as it was; the 1 replaces a value that
    // is already there.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (o >= 0) ::close(o);
  if (e >= 0) ::close(e);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ProgramRun r;
  // A program ended by a signal gives -1; one that could not be executed gives 127, from the
  // child's _exit.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

}  // namespace testing_host

// A program run as a user runs it, its output captured.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_host {

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out, err;
};

// Runs `argv` (argv[0] looked up on PATH) with `env` set over this
// process's environment.  Standard output and error pass through files in
// the folder `scratch`, so a chatty program never blocks on a pipe.
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, const std::string& scratch);

}  // namespace testing_host

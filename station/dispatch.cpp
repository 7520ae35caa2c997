// The `kadrun` command: hands its command line to the program that carries
// it out, as `git foo` runs `git-foo`.  `kadrun report ...` becomes
// `kadrun-report ...`, `kadrun sync ...` `kadrun-sync ...`; anything else
// (no subcommand, the station's flags, passwd, --help) is the station's.
// It does nothing else, so that it costs next to nothing before the program
// it starts.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helpers/helper_programs.h"
#include "messages/messages.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"

int main(int argc, char** argv) {
  const char* program = helpers::kStationProgram;
  char** args = argv;
  if (argc > 1) {
    if (const char* helper = helpers::program_for(argv[1])) {
      program = helper;
      args = argv + 1;
    }
  }
  char path[4096];
  helpers::run_helper(helpers::Caller::command, program, args, path, sizeof path);
  std::fprintf(stderr, "%s: cannot run %s: %s\n", messages::kCommand, path, std::strerror(errno));
  return stationdir::kExitProgramMissing;
}

// `kadrun sync`: the forwarder's command line and run.
#pragma once

namespace central {

// argv[0] is the program's name (not read).  Returns the exit status.
int sync_command(int argc, char** argv);

}  // namespace central

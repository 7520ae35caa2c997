// `kadrun sync`: the forwarder's command line and run.
#pragma once

namespace central {

// Exit statuses besides 0 and the station's 2 for a bad command line or
// settings file.
inline constexpr int kExitLogRefused = 1;      // --once: a log was refused (reported)
inline constexpr int kExitTryAgainLater = 75;  // --once: the database could not be reached

// argv[0] is the program's name (not read).  Returns the exit status.
int sync_command(int argc, char** argv);

}  // namespace central

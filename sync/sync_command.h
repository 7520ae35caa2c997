// `kadrun sync`: the forwarder as a command of the station program.
#pragma once

namespace central {

// Exit statuses besides 0 and the station's 2 for a bad command line or
// settings file.
inline constexpr int kExitLogRefused = 1;      // --once: a log was refused (reported)
inline constexpr int kExitTryAgainLater = 75;  // --once: the database could not be reached

// argv[0] is "sync".  Returns the exit status.
int sync_command(int argc, char** argv);

}  // namespace central

// The exit statuses of every program of the station, in one table: the
// constants the programs return, and the lines their --help and the manual
// page show.
#pragma once

#include <string>

namespace stationdir {

inline constexpr int kExitDone = 0;
inline constexpr int kExitAfterExit = 1;       // the station: the operator chose EXIT
inline constexpr int kExitNotAllRecords = 1;   // a report: some bytes were not records
inline constexpr int kExitLogRefused = 1;      // sync --once: a log was refused
inline constexpr int kExitLineFailed = 1;      // kadrun-unit: the line failed while sending
inline constexpr int kExitRefused = 1;         // kadrun web: the database refused the change
inline constexpr int kExitRunFailed = 1;       // a benchmark: a run failed
inline constexpr int kExitUsage = 2;           // bad command line, settings or station directory
inline constexpr int kExitTryAgainLater = 75;  // sync: the database could not be reached
inline constexpr int kExitProgramMissing = 127;  // `kadrun`: the program behind a command cannot be run
inline constexpr int kExitNoDisplay = 255;     // the station: no display to draw on

struct ExitStatus {
  int status;
  const char* program;  // "kadrun", "kadrun report", "kadrun sync", "kadrun web", "kadrun-unit", ...; "" for all
  const char* meaning;
};

inline constexpr ExitStatus kExitStatuses[] = {
    {kExitDone, "", "done"},
    {kExitAfterExit, "kadrun", "the operator chose EXIT, or SIGTERM, SIGINT or SIGHUP came (frames received are stored first)"},
    {kExitNotAllRecords, "kadrun report", "some bytes of a log were not records (the report is still written)"},
    {kExitLogRefused, "kadrun sync", "with --once, a log was refused (it shrank or was rewritten)"},
    {kExitLineFailed, "kadrun-unit", "the line failed while sending"},
    {kExitRefused, "kadrun web", "the database refused the change (such as a user that exists already or not at all)"},
    {kExitRunFailed, "kadrun-bench", "a run failed, timed out or lost frames"},
    {kExitRunFailed, "kadrun-sync-bench", "a run failed"},
    {kExitUsage, "", "a bad command line, settings file or station directory"},
    {kExitUsage, "kadrun",
     "a station directory where no file can be made and synced, or a serial device that can never serve"},
    {kExitUsage, "kadrun report",
     "the report could not be made: a TZ that names no zone, a log that cannot be read, an output that cannot be "
     "written or not enough memory (with --output nothing is replaced)"},
    {kExitTryAgainLater, "kadrun sync",
     "with --once, --create-schema or another command that ends, the database could not be reached or refused the records"},
    {kExitTryAgainLater, "kadrun web", "the database could not be reached"},
    {kExitProgramMissing, "kadrun", "the program that carries out the command could not be started"},
    {kExitNoDisplay, "kadrun", "no display could be opened or drawn on, or the X server failed or was lost"},
};

// "Exit status:" and one line per status of `program` (those for all
// programs included), for the end of its --help.
std::string exit_status_help(const std::string& program);

}  // namespace stationdir

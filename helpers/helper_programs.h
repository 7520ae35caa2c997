// Where the programs behind the `kadrun` command live, and how one of them
// is started in place of the running one.
//
// `kadrun report ...` runs `kadrun-report ...`, `kadrun sync ...` runs
// `kadrun-sync ...`, and so on: each program links only the libraries it
// needs.  They all live in one folder, the helper directory: the folder
// named by the environment variable KADRUN_EXEC_PATH when it is set, else
// the one found from the running program's own place (installed:
// /usr/bin/kadrun finds /usr/libexec/zavorin; in the build tree,
// build/station/kadrun finds build/libexec/zavorin).
#pragma once

#include <cstddef>

namespace helpers {

inline constexpr const char* kExecPathVariable = "KADRUN_EXEC_PATH";

// The helper program names: the station with its window, and one program
// for each subcommand users type after `kadrun`.
inline constexpr const char* kStationProgram = "kadrun-station";
inline constexpr const char* kCentralReportProgram = "kadrun-report-central";
inline constexpr const char* kXlsxReportProgram = "kadrun-report-xlsx";

// A subcommand of `kadrun` that one helper program carries out.
struct Subcommand {
  const char* name;         // as typed: "report"
  const char* program;      // the helper: "kadrun-report"
  const char* description;  // for `kadrun --help`
};
inline constexpr Subcommand kSubcommands[] = {
    {"report", "kadrun-report", "report the attendance logs by day or by event"},
    {"sync", "kadrun-sync", "ship the attendance logs and the register to the\ncentral database"},
    {"web", "kadrun-web", "the web pages over the central database"},
};

// The helper program for subcommand `name`, or nullptr when none does it.
const char* program_for(const char* name);

// Who asks: the `kadrun` command (in bin/), or a helper program (already in
// the helper directory).
enum class Caller { command, helper };

// Writes the full path of helper `program` into `out` (`size` bytes).
// False when the helper directory cannot be found or the path does not fit.
bool helper_path(Caller caller, const char* program, char* out, std::size_t size);

// Replaces this process with helper `program`, handing it argv[1...] (argv
// ends with nullptr; argv[0] becomes the helper's path).  Returns only when
// it could not be started, with errno set and the path tried in `tried`.
void run_helper(Caller caller, const char* program, char** argv, char* tried, std::size_t size);

}  // namespace helpers

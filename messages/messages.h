// The one way the station's programs speak to the person who started them:
// a line on standard error that begins with the command as the user typed
// it and a colon: "kadrun: " for the station and the `kadrun` command,
// "kadrun passwd: ", "kadrun report: ", "kadrun sync: ", "kadrun web: " for
// the subcommands, "kadrun-unit: " and the benchmarks' names for the
// programs of their own.  Everything else hands back a bare reason
// ("scale: bad value ...") and lets its caller say it.
#pragma once

#include <string>

namespace messages {

// The command users type; an unnamed program speaks as it.
inline constexpr const char* kCommand = "kadrun";

// Names the program that speaks, once, first thing in its main: the
// subcommand ("report", "sync", "web"), so that its lines begin
// "kadrun NAME: ".
void speak_as(const char* subcommand);

// Names a program of its own ("kadrun-unit"), once, first thing in its
// main: its lines begin "kadrun-unit: ".
void speak_as_program(const char* program);

// The command as typed: "kadrun", "kadrun NAME" or "PROGRAM".
std::string command();

// "kadrun: ", "kadrun NAME: " or "PROGRAM: ".
std::string prefix();

// Writes prefix() + `text` + "\n" to standard error in one write, so that
// lines from the serial reader and the station never interleave.
void say(const std::string& text);

// As say(), with printf formatting.
[[gnu::format(printf, 1, 2)]] void sayf(const char* format, ...);

}  // namespace messages

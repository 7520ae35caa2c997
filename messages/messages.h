// The one way the station's programs speak to the person who started them:
// a line on standard error that begins "kadrun: ".  Everything else hands
// back a bare reason ("scale: bad value ...") and lets its caller say it.
#pragma once

#include <string>

namespace messages {

inline constexpr const char* kPrefix = "kadrun: ";

// Writes "kadrun: " + `text` + "\n" to standard error in one write, so
// that lines from the serial reader and the station never interleave.
void say(const std::string& text);

// "kadrun COMMAND: " + `text` + "\n", for a subcommand with its own
// prefix (`kadrun report`, `kadrun sync`), in one write like say().
void say_as(const std::string& command, const std::string& text);

// As say(), with printf formatting.
[[gnu::format(printf, 1, 2)]] void sayf(const char* format, ...);

}  // namespace messages

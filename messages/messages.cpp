/*
 * Keeps the speaker's name and its ready-made prefix as one pair, which both speak_as functions
 * replace together. sayf() formats its text and passes it to say(), where the prefix and newline
 * are added.
 */
#include "messages/messages.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace messages {

namespace {
std::string g_command = kCommand;
std::string g_prefix = g_command + ": ";
}  // namespace

void speak_as(const char* subcommand) {
  g_command = std::string(kCommand) + " " + subcommand;
  g_prefix = g_command + ": ";
}

void speak_as_program(const char* program) {
  g_command = program;
  g_prefix = g_command + ": ";
}

std::string command() { return g_command; }

std::string prefix() { return g_prefix; }

void say(const std::string& text) {
  const std::string line = g_prefix + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void sayf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // Measuring uses up `args`, so the second pass needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  // An empty result or a formatting error leaves `text` empty; the prefix is still printed.
  if (size > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, again);
    text.assign(buffer.data(), static_cast<std::size_t>(size));
  }
  va_end(again);
  say(text);
}

}  // namespace messages

/*
 * Prompts on standard error and reads one line from standard input, with echo off when that is a
 * terminal. Piped input takes the same loop without a prompt.
 */
#include "platform/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

bool read_secret_line(const char* prompt, std::string* out, std::string* error) {
  out->clear();
  const bool tty = input_is_terminal();
  termios saved{};
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      // ECHONL still shows the final newline, so later output starts on a fresh line.
      quiet.c_lflag |= ECHONL;
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  bool ok = false;
  // Reading one byte at a time leaves whatever follows the newline for the next reader.
  for (;;) {
    char ch;
    const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the password: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      // A last line without a newline counts if it has any bytes.
      ok = !out->empty();
      if (!ok) *error = "no password given (end of input)";
      break;
    }
    if (ch == '\n') {
      ok = true;
      break;
    }
    if (out->size() >= 1024) {
      *error = "the password line is too long";
      break;
    }
    out->push_back(ch);
  }
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return ok;
}

}  // namespace platform

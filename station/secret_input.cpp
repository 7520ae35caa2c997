/*
 * Reads one line from standard input for a password, prompting only on a terminal.
 */
#include "station/secret_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "line/tty.h"

namespace station {

bool input_is_terminal() { return serial::input_is_terminal(); }

bool read_secret_line(const char* prompt, std::string* out, std::string* error) {
  out->clear();
  if (input_is_terminal()) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  const serial::EchoOff quiet;
  bool ok = false;
  for (;;) {
    char ch;
    // Reading one byte at a time leaves whatever follows the newline unread for a later call.
    const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the password: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      // A last line without a newline still counts, but an empty one does not.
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
  // A line ending in CR LF gives the same password as one ending in LF.
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return ok;
}

}  // namespace station

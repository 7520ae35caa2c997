/*
 * Turns echo off on standard input and puts the saved settings back on destruction.
 */
#include "line/terminal.h"

#include <termios.h>
#include <unistd.h>

namespace serial {

struct EchoOff::Saved {
  termios settings{};
};

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff() {
  termios now{};
  // saved_ stays null here, which tells the destructor that there is nothing to restore.
  if (!input_is_terminal() || tcgetattr(STDIN_FILENO, &now) != 0) return;
  saved_ = new Saved{now};
  termios quiet = now;
  quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
  quiet.c_lflag |= ECHONL;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

EchoOff::~EchoOff() {
  if (saved_ == nullptr) return;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
  delete saved_;
}

}  // namespace serial

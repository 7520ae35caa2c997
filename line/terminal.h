// A terminal the user types at: whether standard input is one, and typing
// without echo.  The only other place besides the serial line that touches
// terminal settings.
#pragma once

namespace serial {

bool input_is_terminal();

// While alive, what is typed on standard input is not echoed (the newline
// still is); the previous settings come back when it goes.  Does nothing
// when standard input is no terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  struct Saved;
  Saved* saved_ = nullptr;
};

}  // namespace serial

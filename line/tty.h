// Terminal devices, behind one small interface: the station's line and the
// logging unit's end of it, real serial ports and pseudo-terminals alike.
// The only code that changes terminal settings.  Every call that fails
// leaves errno set and, where it says so, the step that failed.
#pragma once

#include <string>

namespace serial {

// Opens `path` for the line: no controlling terminal, close-on-exec, with
// `extra_flags` (O_RDWR | O_NONBLOCK, O_WRONLY, ...).  -1 with errno.
int open_tty(const std::string& path, int extra_flags);

// Raw 9600 baud, 8 data bits, no parity, one stop bit, no flow control,
// receiver on, reads that never wait: no byte of a frame is translated (a
// 10 must not grow a 13 in front of it) or taken as a signal.
bool set_raw_9600_8n1(int fd);

// Raises DTR and RTS.  A line without modem lines (a pseudo-terminal, some
// adapters) counts as done.
bool raise_dtr_rts(int fd);

// Drops what was received and not yet read.
void flush_input(int fd);

// A terminal someone types at: it echoes, edits lines or makes signals.
// `*is_terminal` false when `fd` is no terminal at all.
bool is_interactive(int fd, bool* is_terminal);

// The slave side of a Unix98 pseudo-terminal (Linux majors 136..143).
bool is_pseudo_terminal(int fd);

// A pseudo-terminal pair: the master (non-blocking) is the station's end,
// the slave (raw 9600 8N1) is where the logging unit's bytes are written.
struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slave_path;
};
// On false `*failed_step` names the step ("posix_openpt", "grantpt", ...),
// errno says why, and nothing stays open.
bool open_pty_pair(PtyPair* pair, const char** failed_step);
void close_pty_pair(PtyPair* pair);

// The user's own terminal: whether standard input is one, and typing at it
// without echo.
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

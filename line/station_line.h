// The station's end of the line as the core sees it (the line port): the
// serial device, or a pseudo-terminal whose path is left in kadrun.pty for
// the logging unit to find.  Every received byte wakes the shared waker;
// while a read waits, the window's events go on being handled.
#pragma once

#include <cstdint>
#include <string>

#include "files/files.h"
#include "host/host.h"
#include "host/waker.h"
#include "line/serial_line.h"

namespace serial {

class StationLine : public host::Line {
 public:
  // `device` empty: a pseudo-terminal, noted in kadrun.pty of `dir` (null:
  // the current directory).  `events` may be null (nothing to keep going
  // while a read waits).
  StationLine(std::string device, host::Waker& waker, host::EventLoop* events, const files::Dir* dir = nullptr);
  ~StationLine() override;
  StationLine(const StationLine&) = delete;
  StationLine& operator=(const StationLine&) = delete;

  bool line_open(std::string* reason) override;
  bool line_ready() override;
  bool line_read(host::LineByte* out, int64_t deadline_mono_ns) override;
  std::string line_notice() override { return serial_.notice(); }

  // From now on reads wait without handling the window's events: the
  // program is ending and its window may be gone.
  void stop_events() { events_ = nullptr; }

  // Stops the reader and removes the pseudo-terminal note it wrote.
  void close();
  const std::string& pty_path() const { return serial_.pty_path(); }

 private:
  std::string device_;
  host::Waker& waker_;
  host::EventLoop* events_;
  const files::Dir& dir_;
  SerialLine serial_;
  bool wrote_note_ = false;
};

// Writes `pty_path` to the note in `dir`: beside it first, then renamed
// into place, so that a reader sees no note or a whole one.
bool write_pty_note(const files::Dir& dir, const std::string& pty_path, std::string* why);

}  // namespace serial

// The logging unit's end of the serial line: a terminal device (a serial
// port, or the slave side of the station's pseudo-terminal) opened for
// writing and set to raw 9600 baud 8N1, as the station reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace serial {

class LineWriter {
 public:
  LineWriter() = default;
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  enum class Check { any_terminal, refuse_interactive };

  // Opens `device` write-only and sets it raw 9600 8N1 without flow control.
  // A pseudo-terminal that refuses a setting is used as it is (its speed
  // means nothing); any other device must take the settings.  With
  // Check::refuse_interactive a terminal that echoes or handles lines or
  // signals is left untouched and refused: it is someone's login terminal,
  // not a station's line (the station keeps its line raw).  On false
  // `*reason` names the device and what failed.
  bool open(const std::string& device, Check check, std::string* reason);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Writes all `n` bytes, in one write() when the line takes them (so a
  // frame reaches the reader whole), retrying partial writes.  Gives up when
  // the line takes nothing for `stall_timeout_ms`.
  bool write_all(const uint8_t* data, std::size_t n, int stall_timeout_ms, std::string* reason);

 private:
  int fd_ = -1;
  std::string device_;
};

}  // namespace serial

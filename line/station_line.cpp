/*
 * Splits a waiting read into rounds: try for a byte, check the deadline, then sleep in the event
 * loop until the waker or a timeout ends the wait. line_open() ties the serial line to that waker
 * and, for a pseudo-terminal, leaves the note that close() removes. With no event loop, the serial
 * line does the waiting itself.
 */
#include "line/station_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/clock.h"
#include "files/files.h"
#include "messages/messages.h"
#include "stationdir/station_dir.h"

namespace serial {

namespace {
const files::Dir& current_directory() {
  // Static because dir_ is a reference: the directory must outlive the line, and so must one
  // passed in.
  static const files::Dir current;
  return current;
}
}  // namespace

bool write_pty_note(const files::Dir& dir, const std::string& pty_path, std::string* why) {
  // Made afresh: a link planted under the scratch name is removed, never
  // written through (the rename then replaces a link at the note's name).
  return files::replace_contents(dir, stationdir::kPtyNoteFile, stationdir::kPtyNoteScratchFile, pty_path + "\n",
                                 0666, why);
}

StationLine::StationLine(std::string device, host::Waker& waker, host::EventLoop* events, const files::Dir* dir)
    : device_(std::move(device)), waker_(waker), events_(events), dir_(dir != nullptr ? *dir : current_directory()) {}

StationLine::~StationLine() { close(); }

bool StationLine::line_open(std::string* reason) {
  serial_.set_wake([this] { waker_.wake(); });
  if (!serial_.open(device_, reason)) return false;
  if (device_.empty()) {
    messages::sayf("no serial device set; the logging unit's line is the pseudo-terminal %s",
                   serial_.pty_path().c_str());
    std::string why;
    wrote_note_ = write_pty_note(dir_, serial_.pty_path(), &why);
    if (!wrote_note_) messages::sayf("cannot write %s: %s", stationdir::kPtyNoteFile, why.c_str());
  }
  return true;
}

void StationLine::close() {
  if (wrote_note_) files::remove(dir_, stationdir::kPtyNoteFile);
  // Cleared so that the destructor's repeated close() cannot delete a note written since by
  // another line.
  wrote_note_ = false;
  serial_.close();
}

bool StationLine::line_ready() {
  if (events_ != nullptr) events_->pump();
  return serial_.ready();
}

bool StationLine::line_read(host::LineByte* out, int64_t deadline_mono_ns) {
  if (events_ == nullptr) return serial_.read(out, deadline_mono_ns);
  events_->pump();
  for (;;) {
    // A deadline long past makes this a poll; coming before the time check, it still delivers a
    // waiting byte.
    if (serial_.read(out, INT64_MIN)) return true;
    const int64_t now = host::monotonic_ns();
    if (now >= deadline_mono_ns) return false;
    // Rounded up to avoid spinning: 0.4 ms left waits 1 ms, while 5000 ms is cut to 1000 and
    // looped.
    const int64_t left_ms = std::min<int64_t>((deadline_mono_ns - now) / host::kNsPerMs + 1, 1000);
    events_->wait_for_event(left_ms);  // the waker ends the wait when a byte comes
  }
}

}  // namespace serial

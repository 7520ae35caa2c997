// The intake of attendance frames: three bytes (staff number, bay, status)
// looked up in the register, shown in the employee's row and appended to
// the employee's attendance log.
#include "station/intake.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "attendance/record.h"
#include "messages/messages.h"
#include "mouse/rascal.h"
#include "files/files.h"
#include "host/host.h"
#include "register/register_file.h"
#include "screens/com_emp.h"
#include "screens/table.h"
#include "station/dir_watch.h"
#include "station/kadrun.h"
#include "station/notice.h"
#include "station/station_state.h"
#include "stationdir/station_dir.h"

namespace {

const char* const* const bna = stationdir::kBayNames;

using Frame = IntakeState::Frame;

IntakeState& intake() { return station_state().intake; }

bool take_first_byte(host::LineByte* b) {
  IntakeState& in = intake();
  if (in.held_valid) {
    *b = in.held;
    in.held_valid = false;
    return true;
  }
  return host::line().line_read(b, 0);
}

// The byte after `prev`, if it arrives within the frame gap.
bool take_next_byte(const host::LineByte& prev, host::LineByte* b) {
  IntakeState& in = intake();
  if (!host::line().line_read(b, prev.mono_ns + in.gap_ns)) return false;
  if (b->mono_ns - prev.mono_ns > in.gap_ns) {
    in.held = *b;
    in.held_valid = true;
    return false;
  }
  return true;
}

bool something_received() {
  const IntakeState& in = intake();
  return in.held_valid || in.taking.count > 0 || host::line().line_ready();
}

// Up to three bytes, as far as the frame gap lets them belong together;
// false when no byte was there.
bool take_frame(Frame* frame) {
  Frame& taking = intake().taking;
  if (taking.count == 0) {
    if (!take_first_byte(&taking.bytes[0])) return false;
    taking.count = 1;
  }
  while (taking.count < 3 && take_next_byte(taking.bytes[taking.count - 1], &taking.bytes[taking.count]))
    ++taking.count;
  *frame = taking;
  taking.count = 0;
  return true;
}

void report_broken_frame(const host::LineByte* bytes, int count) {
  std::string text = "serial line: incomplete frame dropped (" + std::to_string(count) + (count == 1 ? " byte:" : " bytes:");
  for (int i = 0; i < count; ++i) text += " " + std::to_string(bytes[i].value);
  messages::say(text + ")");
}

// True only once the record is durable in the employee's log.  A log that
// is a link, a FIFO, a device or a directory is refused, and a failed
// append leaves no piece of the record behind.  What was not stored is
// said on standard error and on the notice line.
bool append_to_log(const logging& l, const std::string& record) {
  if (!is_plain_log_name(l.name)) {
    messages::sayf("'%s' is not a plain file name in the station directory; record not written: %s",
                 l.name, record.c_str());
    set_notice(NoticeTopic::storing, std::string("Not stored: '") + l.name + "' is no usable log name.");
    return false;
  }
  std::string why;
  if (files::append_durably(host::station_dir(), l.name, record.data(), record.size(), 1, &why) !=
      files::Append::stored) {
    messages::sayf("attendance log '%s': %s; record not stored: %s", l.name, why.c_str(), record.c_str());
    set_notice(NoticeTopic::storing, std::string("Not stored in log '") + l.name + "': " + why);
    return false;
  }
  set_notice(NoticeTopic::storing, "");
  return true;
}

// One frame taken from the line: looked up among the employees the station
// knows, stamped, appended to the log and, with `paint`, shown in its row.
void handle_frame(const Frame& frame, bool paint) {
  if (frame.count < 3) {
    report_broken_frame(frame.bytes, frame.count);
    return;
  }
  const int a1_no = frame.bytes[0].value, a1_pw = frame.bytes[1].value, am = frame.bytes[2].value;
  auto& [s_no, sta, gac, bay_text, td, gap_ns, held_valid, held, taking] = intake();
  std::snprintf(s_no, sizeof s_no, "%d", a1_no);
  if (a1_pw < 3) {
    std::snprintf(bay_text, sizeof bay_text, "%s", bna[a1_pw]);
  } else {
    std::snprintf(bay_text, sizeof bay_text, "%d", a1_pw);  // no bay name: its number
  }
  gac[3] = bay_text;
  std::snprintf(sta, sizeof sta, "%d", am);
  gac[4] = sta;

  watch_station_dir();
  logging l{};
  int k = 0;
  if (!kept_register().find(s_no, &l, &k)) {
    // Unregistered: dropped, nothing changes.  With no register to look in,
    // every frame is said to be dropped.
    const std::string& why = kept_register().unreadable_reason();
    if (!why.empty()) messages::sayf("%s; frame %d %d %d dropped", why.c_str(), a1_no, a1_pw, am);
    return;
  }

  // Stamped with the moment the frame's first byte reached the station.
  const host::LocalTime t = host::clock().local_time(frame.bytes[0].wall_ns);
  std::snprintf(td, sizeof td, "%d:%d:%d|%d/%d/%d", t.hour, t.minute, t.second, t.day, t.month, t.year);
  gac[5] = td;

  const std::string record =
      attendance::format_record(a1_no, l.name, attendance::bay_numbered(static_cast<uint8_t>(a1_pw)), am,
                                {t.year, t.month, t.day, t.hour, t.minute, t.second});
  // The row shows only what is stored: a record that is not durable leaves
  // it as it was.
  if (append_to_log(l, record) && paint && k <= kTableRows) ACCBAR(xcord, ycord, k, 0, 7, gac, 3);
}

}  // namespace

void set_frame_gap_ms(int ms) { intake().gap_ns = static_cast<int64_t>(ms > 0 ? ms : 1) * 1'000'000; }

bool serial_intake() {
  if (!something_received()) return false;
  hrascal();
  Frame frame;
  if (!take_frame(&frame)) return false;
  handle_frame(frame, true);
  return true;
}

void store_received_frames(int64_t budget_ns) {
  const int64_t start = host::clock().mono_ns();
  int stored = 0;
  while (something_received()) {
    if (host::clock().mono_ns() - start >= budget_ns) {
      messages::sayf("ending: %d received frame%s handled in the %lld ms allowed; the rest are not stored", stored,
                     stored == 1 ? "" : "s", static_cast<long long>(budget_ns / 1'000'000));
      return;
    }
    Frame frame;
    if (!take_frame(&frame)) return;
    // Only what had come when the end was asked for: a unit that goes on
    // sending must not hold the end up.
    if (frame.bytes[0].mono_ns > start) {
      messages::sayf("ending: %d received frame%s handled; a frame that came after the end was asked for is not stored",
                     stored, stored == 1 ? "" : "s");
      return;
    }
    handle_frame(frame, false);
    ++stored;
  }
}

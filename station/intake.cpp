// The intake of attendance frames: three bytes (staff number, bay, status)
// looked up in the register, shown in the employee's row and appended to
// the employee's attendance log.
#include "station/intake.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "messages/messages.h"
#include "mouse/rascal.h"
#include "host/files.h"
#include "host/host.h"
#include "register/register_file.h"
#include "screens/com_emp.h"
#include "screens/table.h"
#include "station/kadrun.h"
#include "stationdir/station_dir.h"

char s_no[10];
char sta[10];
const char* gac[10];

namespace {

const char* const* const bna = stationdir::kBayNames;

// Texts of the frame being taken; gac points into them.
char bay_text[10];
char td[40];

int64_t g_gap_ns = int64_t{stationdir::kDefaultFrameGapMs} * 1'000'000;
// A byte that came too late to finish a frame starts the next one.
bool g_held_valid = false;
host::LineByte g_held;

bool take_first_byte(host::LineByte* b) {
  if (g_held_valid) {
    *b = g_held;
    g_held_valid = false;
    return true;
  }
  return host::line().line_read(b, 0);
}

// The byte after `prev`, if it arrives within the frame gap.
bool take_next_byte(const host::LineByte& prev, host::LineByte* b) {
  if (!host::line().line_read(b, prev.mono_ns + g_gap_ns)) return false;
  if (b->mono_ns - prev.mono_ns > g_gap_ns) {
    g_held = *b;
    g_held_valid = true;
    return false;
  }
  return true;
}

void report_broken_frame(const host::LineByte* bytes, int count) {
  std::string text = "serial line: incomplete frame dropped (" + std::to_string(count) + (count == 1 ? " byte:" : " bytes:");
  for (int i = 0; i < count; ++i) text += " " + std::to_string(bytes[i].value);
  messages::say(text + ")");
}

// True only once the record is durable in the employee's log.  A log that
// is a link, a FIFO, a device or a directory is refused, and a failed
// append leaves no piece of the record behind.
bool append_to_log(const logging& l, const char* record) {
  if (!is_plain_log_name(l.name)) {
    messages::sayf("'%s' is not a plain file name in the station directory; record not written: %s",
                 l.name, record);
    return false;
  }
  std::string why;
  if (files::append_durably(l.name, record, std::strlen(record), 1, &why) != files::Append::stored) {
    messages::sayf("attendance log '%s': %s; record not stored: %s", l.name, why.c_str(), record);
    return false;
  }
  return true;
}

}  // namespace

void set_frame_gap_ms(int ms) { g_gap_ns = static_cast<int64_t>(ms > 0 ? ms : 1) * 1'000'000; }

void reset_intake() {
  g_held_valid = false;
  std::memset(s_no, 0, sizeof s_no);
  std::memset(sta, 0, sizeof sta);
  for (auto& g : gac) g = nullptr;
}

bool serial_intake() {
  if (!g_held_valid && !host::line().line_ready()) return false;
  hrascal();
  host::LineByte frame[3];
  if (!take_first_byte(&frame[0])) return false;
  if (!take_next_byte(frame[0], &frame[1])) {
    report_broken_frame(frame, 1);
    return true;
  }
  if (!take_next_byte(frame[1], &frame[2])) {
    report_broken_frame(frame, 2);
    return true;
  }
  const int a1_no = frame[0].value, a1_pw = frame[1].value, am = frame[2].value;
  std::snprintf(s_no, sizeof s_no, "%d", a1_no);
  if (a1_pw < 3) {
    std::snprintf(bay_text, sizeof bay_text, "%s", bna[a1_pw]);
  } else {
    std::snprintf(bay_text, sizeof bay_text, "%d", a1_pw);  // no bay name: its number
  }
  gac[3] = bay_text;
  std::snprintf(sta, sizeof sta, "%d", am);
  gac[4] = sta;

  logging l{};
  int k = 0;
  std::string why;
  switch (lookup_staff(s_no, &l, &k, &why)) {
    case Lookup::found:
      break;
    case Lookup::not_found:
      return true;  // unregistered: dropped, nothing changes
    case Lookup::unreadable:
      messages::sayf("%s; frame %d %d %d dropped", why.c_str(), a1_no, a1_pw, am);
      return true;
  }

  // Stamped with the moment the frame's first byte reached the station.
  const host::LocalTime t = host::clock().local_time(frame[0].wall_ns);
  std::snprintf(td, sizeof td, "%d:%d:%d|%d/%d/%d", t.hour, t.minute, t.second, t.day, t.month, t.year);
  gac[5] = td;

  char record[128];
  std::snprintf(record, sizeof record, "%s %s %s %s %s ", l.stno, l.name, gac[3], gac[4], gac[5]);
  // The row shows only what is stored: a record that is not durable leaves
  // it as it was.
  if (append_to_log(l, record) && k <= kTableRows) ACCBAR(xcord, ycord, k, 0, 7, gac, 3);
  return true;
}

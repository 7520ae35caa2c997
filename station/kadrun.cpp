#include "station/kadrun.h"
#include "station/intake.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/graphics.h"
#include "messages/messages.h"
#include "messages/shown_value.h"
#include "mouse/rascal.h"
#include "host/host.h"
#include "host/keys.h"
#include "panel/panel.h"
#include "register/register_file.h"
#include "screens/button.h"
#include "screens/com_emp.h"
#include "screens/scr_emp.h"
#include "screens/table.h"
#include "screens/viewer.h"
#include "station/dir_watch.h"
#include "station/notice.h"
#include "station/station_state.h"

namespace {

constexpr unsigned kIdleMs = host::kIdleWaitMs;

constexpr int kRefreshKey = keys::kRedrawTable;

// How often an idle station looks whether its directory and register are
// still where they were (every frame looks too).
constexpr int64_t kWatchEveryNs = 500'000'000;

// Waits until CLOSE is chosen; any other key only replaces `c`.
void wait_for_close(const Button& close, int* button, int* x, int* y, int* c) {
  const int& s_check = station_state().s_check;
  while (s_check == 1) {
    srascal();
    grascal(button, x, y);
    bool key = false;
    if (kbhit()) {
      *c = getch();
      key = true;
    }
    if (close.chosen_by(*button, *x, *y, *c)) return;
    if (!key) host::console().idle(kIdleMs);
  }
}

void view_branch(int* button, int* x, int* y, int* c) {
  StationState& s = station_state();
  int& s_check = s.s_check;
  char(&inrec)[sizeof s.inrec] = s.inrec;
  s_check = 1;
  hrascal();
  main_buttons().view.draw_pressed();
  clear_work_area();
  setcolor(7);
  rectangle(290, 190, 465, 220);
  settextstyle(0, 0, 0);
  setcolor(14);
  outtextxy(200, 200, "Staff No :");
  getgraphtext(300, 200);
  std::memcpy(inrec, entered_text(), sizeof inrec);
  inrec[sizeof inrec - 1] = '\0';
  view(inrec);
  wait_for_close(viewer_close_button(), button, x, y, c);
  hrascal();
  main_buttons().view.draw_raised_again();
  *c = kRefreshKey;
  s_check = 0;
}

void adddel_branch(int* c) {
  StationState& s = station_state();
  const int halfx = s.halfx, halfy = s.halfy;
  char(&p1)[sizeof s.p1] = s.p1;
  char& m1 = s.m1;
  int& inc = s.inc;
  bool& p1_overflow = s.p1_overflow;
  hrascal();
  main_buttons().adddel.draw_pressed();
  clear_work_area();
  setcolor(14);
  outtextxy(halfx - 100, halfy - 100, "TYPE PASSWORD!!!");
  p1_overflow = false;
  while ((m1 = static_cast<char>(getch())) != keys::kEnter) {
    if (inc < static_cast<int>(sizeof p1) - 1) {
      p1[inc++] = m1;
    } else {
      p1_overflow = true;
    }
  }
  p1[inc] = '\0';
  const bool match = !p1_overflow && password_matches(p1);
  sodium_memzero(p1, sizeof p1);
  if (match) {
    clear_work_area();
    adddel();
  }
  main_buttons().adddel.draw_raised_again();
  clear_work_area();
  *c = kRefreshKey;
}

[[noreturn]] void exit_branch() {
  main_buttons().exit.draw_pressed_flat();
  closegraph();
  host::process().exit(stationdir::kExitAfterExit);
  std::abort();  // exit() never returns
}

void about_branch(int* button, int* x, int* y, int* c) {
  int& s_check = station_state().s_check;
  s_check = 1;
  hrascal();
  main_buttons().about.draw_pressed();
  clear_work_area();
  showscreen();
  wait_for_close(about_close_button(), button, x, y, c);
  hrascal();
  main_buttons().about.draw_raised_again();
  *c = kRefreshKey;
  s_check = 0;
}

void mouse_missing_screen() {
  settextstyle(0, 0, 1);
  sound(5000);
  delay(2000);
  nosound();
  setcolor(4);
  outtextxy(240, 150, "ERROR");
  setcolor(14);
  outtextxy(240, 170, "The problem may be due to:");
  outtextxy(240, 200, "Mouse is NOT Installed OR");
  outtextxy(240, 215, "Mouse Drive Corrupted OR");
  outtextxy(240, 230, "Unsupported Mouse");
  setcolor(1);
  outtextxy(240, 260, "PRESS ANY KEY TO CONTINUE");
  // Start-up goes on after this key: kadrun_main() calls start() with or without a mouse.
  getch();
}

}  // namespace

void configure_station(const StationSettings& settings) {
  StationState& s = station_state();
  set_frame_gap_ms(settings.frame_gap_ms);
  s.admin_hash = settings.admin_hash != nullptr ? settings.admin_hash : "";
  s.dir_path = settings.dir_path != nullptr ? settings.dir_path : "";
  watch_directory_at(s.dir_path);
}

bool password_matches(const char* typed) {
  const std::string& admin_hash = station_state().admin_hash;
  if (admin_hash.empty()) return false;  // no password set: never unlocks
  if (sodium_init() < 0) return false;
  return crypto_pwhash_str_verify(admin_hash.c_str(), typed, std::strlen(typed)) == 0;
}

int kadrun_main() {
  StationState& s = station_state();
  // Said first, so that it is seen whatever happens next.
  if (const std::string problem = register_problem(); !problem.empty())
    messages::say(problem);
  int gd = 0, gm = 0;
  initgraph(&gd, &gm, " ");
  clearviewport();
  std::string reason;
  if (!host::line().line_open(&reason)) {
    messages::say(reason);
    closegraph();
    host::process().exit(stationdir::kExitUsage);
  }
  // Checked once the window and the line hold their descriptors: a
  // station that could store nothing must not look as if it worked.
  if (!files::can_store_in(host::station_dir(), kScratchFile, &reason)) {
    messages::sayf("cannot store anything in station directory '%s': %s",
                   messages::shown(s.dir_path.empty() ? std::string(".") : s.dir_path).c_str(), reason.c_str());
    closegraph();
    host::process().exit(stationdir::kExitUsage);
  }
  // An unreadable register was named above; its frames are said to be
  // dropped one by one.
  kept_register().reload(nullptr);
  watch_station_dir();
  s.maxx = getmaxx();
  s.maxy = getmaxy();
  s.halfx = s.maxx / 2;
  s.halfy = s.maxy / 2;
  if (initrascal() == 0) mouse_missing_screen();
  start();
  return 0;
}

int start() {
  mainscreen();
  control();
  return 0;
}

int control() {
  StationState& s = station_state();
  int c = kRefreshKey;
  int button = 0, x = 0, y = 0;
  s.s_check = 1;
  s.inc = 0;
  const MainButtons buttons = main_buttons();
  int64_t watched_at = host::clock().mono_ns();
  for (;;) {
    bool busy = false;
    s.inc = 0;
    set_notice(NoticeTopic::line, host::line().line_notice());
    if (const int64_t now = host::clock().mono_ns(); now - watched_at >= kWatchEveryNs) {
      watch_station_dir();
      watched_at = now;
    }
    draw_notice(false);
    srascal();
    grascal(&button, &x, &y);
    if (kbhit()) {
      c = getch();
      busy = true;
    }
    if (c == kRefreshKey) {
      hrascal();
      refresh_table(kTableHeadings);
      watch_station_dir();  // the register was read again: its news may be over
      draw_notice(true);
      c = 0;
      busy = true;
    }
    if (buttons.view.chosen_by(button, x, y, c)) {
      view_branch(&button, &x, &y, &c);
      busy = true;
    }
    if (buttons.adddel.chosen_by(button, x, y, c)) {
      adddel_branch(&c);
      busy = true;
    }
    if (buttons.exit.chosen_by(button, x, y, c)) exit_branch();
    if (buttons.about.chosen_by(button, x, y, c)) {
      about_branch(&button, &x, &y, &c);
      busy = true;
    }
    if (serial_intake()) busy = true;
    if (!busy) host::console().idle(kIdleMs);
  }
}

// The station's state: everything the station's routines share while it
// runs, in one object.  The routines keep their names and work on the
// station made last: the program makes one at its start, and a test makes
// a fresh one for every station it runs.
#pragma once

#include <string>

#include "mouse/rascal.h"
#include "panel/panel.h"
#include "register/register_file.h"
#include "station/dir_watch.h"
#include "station/intake.h"
#include "station/notice.h"

class StationState {
 public:
  // Becomes the current station and hands its parts (the mouse registers,
  // the text entry field, the kept register) to the routines below the
  // station that use them.
  StationState();
  // The station made before it is current again.
  ~StationState();
  StationState(const StationState&) = delete;
  StationState& operator=(const StationState&) = delete;

  // Screen metrics, set once at start-up.
  int maxx = 0, maxy = 0, halfx = 0, halfy = 0;
  // The password as typed at the ADD/DEL prompt (at most 9 characters, `inc`
  // of them so far), the last key of it, and whether more were typed.
  char p1[10] = {};
  char m1 = 0;
  int inc = 0;
  bool p1_overflow = false;  // more than 9 characters typed: never a match
  // The name typed at the VIEW prompt.
  char inrec[20] = {};
  // 1 while a branch waits for its CLOSE.
  int s_check = 1;
  // What the host's settings tell the station.
  std::string admin_hash;  // libsodium password hash; empty: none set
  std::string dir_path;    // the station directory as given; empty: not looked at by path

  IntakeState intake;
  Notices notices;
  DirWatch watch;
  rascal::Registers mouse;
  EntryField text_entry;
  KeptRegister kept;

 private:
  StationState* previous_;
};

// The current station; none made is a programming error.
StationState& station_state();

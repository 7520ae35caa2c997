// The station's spine: start-up, the command loop and the intake of
// attendance frames from the serial line.  They work on the current
// station's state (station_state.h): make a StationState first.
#pragma once

#include <cstdint>

#include "stationdir/station_dir.h"
#include "messages/messages.h"

// What the host's settings tell the station.
struct StationSettings {
  int frame_gap_ms = stationdir::kDefaultFrameGapMs;  // bytes further apart belong to different frames
  const char* admin_hash = "";   // libsodium password hash; empty: none set
  const char* dir_path = "";     // the station directory as given; empty: not looked at by path
};
// Into the current station.
void configure_station(const StationSettings& settings);

// Start-up: surface, line, metrics, mouse, then start().  Never returns.
int kadrun_main();
int start();
int control();

// One serial test and, when a byte is there, the intake of one frame.
// True when a byte was taken.
bool serial_intake();

// True when `typed` is the administrator password.
bool password_matches(const char* typed);

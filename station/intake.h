// The intake of attendance frames from the serial line.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "stationdir/station_dir.h"

// What the intake keeps from frame to frame (a member of the station's
// state, station_state.h).
struct IntakeState {
  // Texts of the last frame taken, as the row painter gets them; gac
  // points into them.
  char s_no[10] = {};
  char sta[10] = {};
  const char* gac[10] = {};
  char bay_text[10] = {};
  char td[40] = {};

  int64_t gap_ns = int64_t{stationdir::kDefaultFrameGapMs} * 1'000'000;
  // A byte that came too late to finish a frame starts the next one.
  bool held_valid = false;
  host::LineByte held;

  // The frame being taken.  Its bytes outlive the call that took them, so
  // that an end requested while it waits for the rest still stores it.
  struct Frame {
    host::LineByte bytes[3];
    int count = 0;
  };
  Frame taking;
};

void set_frame_gap_ms(int ms);

// Before the station ends: the frames already received are taken and
// stored in order, as the intake stores them but without painting, for at
// most `budget_ns`; what is left is said on standard error.
inline constexpr int64_t kEndingBudgetNs = int64_t{3'000'000'000};
void store_received_frames(int64_t budget_ns = kEndingBudgetNs);

#include "station/station_state.h"

#include <cstdio>
#include <cstdlib>

namespace {
StationState* g_current = nullptr;

void hand_over_parts(StationState* s) {
  rascal::use_registers(s != nullptr ? &s->mouse : nullptr);
  use_text_entry(s != nullptr ? &s->text_entry : nullptr);
  use_kept_register(s != nullptr ? &s->kept : nullptr);
}
}  // namespace

StationState::StationState() : previous_(g_current) {
  g_current = this;
  hand_over_parts(this);
}

StationState::~StationState() {
  g_current = previous_;
  hand_over_parts(previous_);
}

StationState& station_state() {
  if (g_current == nullptr) {
    std::fputs("station routine called with no StationState made\n", stderr);
    std::abort();
  }
  return *g_current;
}

// The log viewer: one attendance log listed in rows of five fields.
#pragma once

#include "screens/button.h"

inline constexpr const char* kNoSuchLog = "There is no attendance log of that name.";

// Draws the panel, header and CLOSE, then lists the log named `strec`.
// A name that is not a plain log name, or a log that cannot be opened,
// shows kNoSuchLog instead of a listing.
int view(const char* strec);

// CLOSE of the log viewer.
Button viewer_close_button();

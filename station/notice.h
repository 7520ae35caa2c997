// The notice line: one line of text at the foot of the work area, under
// the last employee row, where the station shows what keeps it from doing
// its work (a line device it waits for, a directory or register gone, a
// frame that could not be stored).  Empty, it is plain black, so the main
// screen looks as always while nothing is wrong.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// What a notice is about; each topic holds at most one notice.
enum class NoticeTopic { directory, register_file, storing, line, count };

// The notices set and the one shown (a member of the station's state,
// station_state.h).
struct Notices {
  static constexpr int kTopics = static_cast<int>(NoticeTopic::count);
  std::array<std::string, kTopics> text;
  std::array<uint64_t, kTopics> set_at{};  // 0: not set
  uint64_t clock = 0;
  std::string shown;
  bool drawn = true;  // the line is black at start, as an empty notice
};

// Sets (or, with empty text, clears) the notice of `topic`.  The newest
// notice still set is the one shown.
void set_notice(NoticeTopic topic, const std::string& text);

// Draws the notice line when it changed since it was last drawn, or
// always with `force` (after the work area was cleared).
void draw_notice(bool force);

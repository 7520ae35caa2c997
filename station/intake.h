// The intake of attendance frames from the serial line.
#pragma once

#include <cstdint>

// Texts of the last frame taken, as the row painter gets them.
extern char s_no[10];
extern char sta[10];
extern const char* gac[10];

void set_frame_gap_ms(int ms);

// Before the station ends: the frames already received are taken and
// stored in order, as the intake stores them but without painting, for at
// most `budget_ns`; what is left is said on standard error.
inline constexpr int64_t kEndingBudgetNs = int64_t{3'000'000'000};
void store_received_frames(int64_t budget_ns = kEndingBudgetNs);
void reset_intake();

// The intake of attendance frames from the serial line.
#pragma once

// Texts of the last frame taken, as the row painter gets them.
extern char s_no[10];
extern char sta[10];
extern const char* gac[10];

void set_frame_gap_ms(int ms);
void reset_intake();

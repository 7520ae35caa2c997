// Register maintenance on screen: the text entry field and the Add/Delete
// panel.
#pragma once

// The text entry field's result: at most 19 characters and a NUL.
extern char str[20];

// Reads one line of text at (cur_x, cur_y) until Enter, echoing in yellow
// over a black ground.  Backspace takes back a character; a 20th character
// and Backspace on an empty field sound the warning tone.  Every entry
// starts empty, so `str` is exactly what the field shows.
int getgraphtext(int cur_x, int cur_y);
// The warning tone: 1000 Hz for about 150 ms.
int beep();
void reset_text_entry();

// The Add/Delete panel in the cleared work area; returns after CLOSE.
int adddel();

// Register maintenance on screen: the text entry field and the Add/Delete
// panel.
#pragma once

// The text entry field's result, `str`: at most 19 characters and a NUL.
// The station holds it, one per station, and hands it over with
// use_text_entry() before the first entry.
struct EntryField {
  char str[20] = {};
};
void use_text_entry(EntryField* entry);
// What the last entry delivered.
const char* entered_text();

// Reads one line of text at (cur_x, cur_y) until Enter, echoing in yellow
// over a black ground.  Backspace takes back a character; a 20th character
// and Backspace on an empty field sound the warning tone.  Every entry
// starts empty, so `str` is exactly what the field shows.
int getgraphtext(int cur_x, int cur_y);
// The warning tone: 1000 Hz for about 150 ms.
int beep();

// The Add/Delete panel in the cleared work area; returns after CLOSE.
int adddel();

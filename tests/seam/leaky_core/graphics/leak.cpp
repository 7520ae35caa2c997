// A core source that reaches for the window system: the seam check must
// refuse it.
#include <SDL.h>

int frame_width() { return 640; }

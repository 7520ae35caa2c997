#include "register/panel.h"

// Placeholder until the panel is built: closes at once.
int adddel() { return 0; }

// Xlib's error handlers, replaced.  Xlib's own end the program with status
// 1, the status of the operator's EXIT, which a kiosk's unit counts as a
// normal end and never restarts; here every X failure is a display failure,
// ending with the no-display status and a message.
//
// A lost connection ends the program from inside Xlib (it cannot go on), so
// only what needs no display is tidied first.  Any other X error is noted
// and the station ends from its own thread when it next looks (failure()).
#pragma once

#include <functional>
#include <string>

namespace sdl::x11 {

// Installs both handlers; before SDL opens its connection, so that SDL's
// own start-up is covered too.  Errors that SDL expects and catches with
// handlers of its own never reach these.
void install_error_handlers();

// The first X error since the handlers were installed, as one line; empty
// while none came.
std::string failure();

// Run when the connection to the X server is lost, before the program ends.
void set_connection_lost_handler(std::function<void()> handler);

}  // namespace sdl::x11

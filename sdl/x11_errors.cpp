#include "sdl/x11_errors.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "stationdir/exit_status.h"

namespace sdl::x11 {

namespace {

// Written by the error handler on whichever thread talks to the server.
char g_failure[256];
std::atomic<bool> g_failed{false};

std::function<void()>& connection_lost_handler() {
  static std::function<void()> handler;
  return handler;
}

extern "C" int on_x_error(::Display* display, XErrorEvent* error) {
  if (g_failed.load()) return 0;
  char text[160] = "";
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::snprintf(g_failure, sizeof g_failure, "X error: %s (request code %u, minor code %u)", text,
                static_cast<unsigned>(error->request_code), static_cast<unsigned>(error->minor_code));
  g_failed = true;
  return 0;
}

// Xlib ends the process when this handler returns; it ends it first, as no
// display does.
extern "C" int on_connection_lost(::Display*) {
  static bool ending = false;  // the tidying itself may touch the display
  if (!ending) {
    ending = true;
    static const char kMessage[] = "kadrun: the connection to the display was lost\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    if (connection_lost_handler()) connection_lost_handler()();
  }
  std::fflush(stderr);
  ::_exit(stationdir::kExitNoDisplay);
}

}  // namespace

void install_error_handlers() {
  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_connection_lost);
}

std::string failure() { return g_failed.load() ? std::string(g_failure) : std::string(); }

void set_connection_lost_handler(std::function<void()> handler) { connection_lost_handler() = std::move(handler); }

}  // namespace sdl::x11

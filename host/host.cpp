/*
 * Holds one process-wide set of port pointers, which each accessor looks up at the call, so a
 * later install() takes effect at once.
 */
#include "host/host.h"

#include <cstdlib>

#include "messages/messages.h"

namespace host {

namespace {

Ports g_ports;

template <class Port>
Port& use(Port* port, const char* name) {
  if (port == nullptr) {
    messages::sayf("internal error: no %s port installed", name);
    std::abort();
  }
  return *port;
}

}  // namespace

// Copies pointers only: the ports must outlive their use here, and a field left null uninstalls
// that port.
void install(const Ports& ports) { g_ports = ports; }
const Ports& installed() { return g_ports; }
Display& display() { return use(g_ports.display, "display"); }
Console& console() { return use(g_ports.console, "console"); }
Line& line() { return use(g_ports.line, "line"); }
Clock& clock() { return use(g_ports.clock, "clock"); }
Process& process() { return use(g_ports.process, "process"); }
const files::Dir& station_dir() {
  // Built on the first call, even when a directory is installed, and then shared by later calls.
  static const files::Dir current;
  return g_ports.dir != nullptr ? *g_ports.dir : current;
}

}  // namespace host

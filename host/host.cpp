#include "host/host.h"

#include <cstdio>
#include <cstdlib>

#include "messages/messages.h"

namespace host {

namespace {
Host* g_host = nullptr;
}

Host& current() {
  if (g_host == nullptr) {
    messages::say("internal error: no host installed");
    std::abort();
  }
  return *g_host;
}

void set_host(Host* h) { g_host = h; }

}  // namespace host

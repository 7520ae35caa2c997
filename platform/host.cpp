/*
 * Holds the one Host pointer the program shares; current() aborts with a message until set_host()
 * has supplied one.
 */
#include "host.h"

#include <cstdio>
#include <cstdlib>

namespace host {

namespace {
Host* g_host = nullptr;
}

Host& current() {
  if (g_host == nullptr) {
    std::fputs("kadrun: internal error: no host installed\n", stderr);
    std::abort();
  }
  return *g_host;
}

void set_host(Host* h) { g_host = h; }

}  // namespace host

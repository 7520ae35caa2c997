#include "helpers/helper_programs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZAVORIN_HELPER_DIR_FROM_BIN
#define ZAVORIN_HELPER_DIR_FROM_BIN "../libexec/zavorin"
#endif

namespace helpers {

const char* program_for(const char* name) {
  for (const Subcommand& sub : kSubcommands)
    if (std::strcmp(sub.name, name) == 0) return sub.program;
  return nullptr;
}

// Plain C strings only: the `kadrun` command links nothing it can do
// without, so that it starts as fast as the helper it hands over to.
bool helper_path(Caller caller, const char* program, char* out, std::size_t size) {
  const char* dir = std::getenv(kExecPathVariable);
  int n = 0;
  if (dir != nullptr && dir[0] != '\0') {
    n = std::snprintf(out, size, "%s/%s", dir, program);
  } else {
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return false;
    self[len] = '\0';
    char* slash = std::strrchr(self, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    n = caller == Caller::helper ? std::snprintf(out, size, "%s/%s", self, program)
                                 : std::snprintf(out, size, "%s/%s/%s", self, ZAVORIN_HELPER_DIR_FROM_BIN, program);
  }
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

void run_helper(Caller caller, const char* program, char** argv, char* tried, std::size_t size) {
  if (!helper_path(caller, program, tried, size)) {
    std::snprintf(tried, size, "%s", program);
    if (errno == 0) errno = ENOENT;
    return;
  }
  argv[0] = tried;
  ::execv(tried, argv);
}

}  // namespace helpers

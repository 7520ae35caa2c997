#include "station/passwd.h"

#include <sodium.h>

#include <cstdio>

#include "platform/secret_input.h"
#include "platform/settings.h"

namespace {
// The prompt takes at most 9 characters; a longer password could never match.
constexpr std::size_t kMaxTyped = 9;
}  // namespace

std::string password_problem(const std::string& password) {
  if (password.empty()) return "the password is empty";
  if (password.size() > kMaxTyped) return "the password is longer than 9 characters, which the station's prompt cannot take";
  for (unsigned char ch : password)
    if (ch < 32 || ch > 126) return "the password may hold printable characters only";
  return "";
}

int set_admin_password(const std::string& conf_path) {
  if (sodium_init() < 0) {
    std::fputs("kadrun: passwd: the password library could not start\n", stderr);
    return 2;
  }
  std::string first, again, error;
  if (!platform::read_secret_line("New administrator password: ", &first, &error)) {
    std::fprintf(stderr, "kadrun: passwd: %s\n", error.c_str());
    return 2;
  }
  if (platform::input_is_terminal()) {
    if (!platform::read_secret_line("Type it again: ", &again, &error)) {
      sodium_memzero(first.data(), first.size());
      std::fprintf(stderr, "kadrun: passwd: %s\n", error.c_str());
      return 2;
    }
    const bool same = again == first;
    sodium_memzero(again.data(), again.size());
    if (!same) {
      sodium_memzero(first.data(), first.size());
      std::fputs("kadrun: passwd: the two passwords differ; nothing changed\n", stderr);
      return 2;
    }
  }
  const std::string problem = password_problem(first);
  if (!problem.empty()) {
    sodium_memzero(first.data(), first.size());
    std::fprintf(stderr, "kadrun: passwd: %s; nothing changed\n", problem.c_str());
    return 2;
  }
  char hash[crypto_pwhash_STRBYTES];
  const int rc = crypto_pwhash_str(hash, first.c_str(), first.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_MEMLIMIT_INTERACTIVE);
  sodium_memzero(first.data(), first.size());
  if (rc != 0) {
    std::fputs("kadrun: passwd: not enough memory to hash the password\n", stderr);
    return 2;
  }
  if (!platform::write_setting(conf_path, "admin_password", hash, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::fprintf(stderr, "kadrun: administrator password set in %s\n", conf_path.c_str());
  return 0;
}

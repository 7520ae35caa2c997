#include "station/passwd.h"

#include <sodium.h>

#include "messages/messages.h"
#include "station/secret_input.h"
#include "settings/settings.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"

namespace {
// The prompt takes at most 9 characters; a longer password could never match.
constexpr std::size_t kMaxTyped = 9;
}  // namespace

std::string password_problem(const std::string& password) {
  if (password.empty()) return "the password is empty";
  if (password.size() > kMaxTyped) return "the password is longer than 9 characters, which the station's prompt cannot take";
  // The bytes are taken as unsigned, so those of a non-ASCII letter, such as 195 and 169 for a
  // UTF-8 e-acute, exceed 126 and are refused.
  for (unsigned char ch : password)
    if (ch < 32 || ch > 126) return "the password may hold printable characters only";
  return "";
}

int set_admin_password(const std::string& dir) {
  if (sodium_init() < 0) {
    messages::say("the password library could not start");
    return stationdir::kExitUsage;
  }
  std::string first, again, error;
  if (!station::read_secret_line("New administrator password: ", &first, &error)) {
    messages::say(error);
    return stationdir::kExitUsage;
  }
  if (station::input_is_terminal()) {
    if (!station::read_secret_line("Type it again: ", &again, &error)) {
      sodium_memzero(first.data(), first.size());
      messages::say(error);
      return stationdir::kExitUsage;
    }
    const bool same = again == first;
    sodium_memzero(again.data(), again.size());
    if (!same) {
      sodium_memzero(first.data(), first.size());
      messages::say("the two passwords differ; nothing changed");
      return stationdir::kExitUsage;
    }
  }
  const std::string problem = password_problem(first);
  if (!problem.empty()) {
    sodium_memzero(first.data(), first.size());
    messages::say(problem + "; nothing changed");
    return stationdir::kExitUsage;
  }
  char hash[crypto_pwhash_STRBYTES];
  const int rc = crypto_pwhash_str(hash, first.c_str(), first.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                   crypto_pwhash_MEMLIMIT_INTERACTIVE);
  sodium_memzero(first.data(), first.size());
  if (rc != 0) {
    messages::say("not enough memory to hash the password");
    return stationdir::kExitUsage;
  }
  if (!station::write_password_file(dir, hash, &error)) {
    messages::say(error);
    return stationdir::kExitUsage;
  }
  // The hash an older station kept in the settings goes, so that the
  // settings file holds no secret and may be read by whoever reports.
  const std::string conf = station::settings_path(dir);
  if (!station::remove_setting(conf, "admin_password", &error)) {
    messages::say("the password is set in " + station::password_path(dir) + ", but the old hash could not be "
                  "taken out of the settings: " + error + "; remove its admin_password line");
    return stationdir::kExitUsage;
  }
  messages::say("administrator password set in " + station::password_path(dir));
  return 0;
}

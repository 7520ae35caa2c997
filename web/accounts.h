// The application's users, their sessions, sign-in throttling and the
// audit log, in the central database.
#pragma once

#include <string>
#include <vector>

#include "web/sql.h"

namespace web {

enum class Role { admin, timekeeper, viewer };
const char* role_name(Role role);
bool parse_role(const std::string& text, Role* role);
// 1 to 64 letters, digits, '.', '_', '-'.  Also the form of a station id.
bool valid_name(const std::string& name);

struct User {
  std::string name;
  Role role = Role::viewer;
  bool disabled = false;
  std::vector<std::string> stations;  // those granted; an admin sees every one
};

// Who asks, for the audit log.
struct Actor {
  std::string name;     // the signed-in user, or "command line (unix user X)"
  std::string address;  // the client's address, or "local"
};

bool audit(central::Database& db, const Actor& who, const std::string& action, const std::string& detail,
           std::string* why);

bool add_user(central::Database& db, const Actor& who, const User& user, const std::string& password,
              std::string* why);
bool list_users(central::Database& db, std::vector<User>* users, std::string* why);
bool find_user(central::Database& db, const std::string& name, User* user, bool* found, std::string* why);
// Each of these ends the user's sessions (except set_stations).
bool set_password(central::Database& db, const Actor& who, const std::string& name, const std::string& password,
                  std::string* why);
bool set_stations(central::Database& db, const Actor& who, const std::string& name,
                  const std::vector<std::string>& stations, std::string* why);
bool disable_user(central::Database& db, const Actor& who, const std::string& name, std::string* why);

enum class SignIn { ok, wrong, throttled, failed };
// Checks the name and password (throttled by name and by address), and
// on success starts a session: its new id in `*session_id`.  Every outcome
// goes into the audit log.
SignIn sign_in(central::Database& db, const std::string& name, const std::string& password,
               const std::string& address, std::string* session_id, std::string* why);
// The signed-in user of a session id that is still alive (not idle longer
// than `idle_minutes`, its user not disabled); false when there is none.
bool session_user(central::Database& db, const std::string& session_id, int idle_minutes, User* user,
                  std::string* why);
bool sign_out(central::Database& db, const std::string& session_id, const Actor& who, std::string* why);

}  // namespace web

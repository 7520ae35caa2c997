/*
 * Keeps web accounts, their sessions and the audit trail in PostgreSQL tables. Account changes and
 * sign-ins group their statements with an audit row in one Transaction; a return before commit
 * leaves the rollback to its destructor. A session row made by sign_in is what session_user later
 * looks up, and changing a password, disabling a user or signing out deletes such rows. Database
 * errors travel back as a false or failed result with the text in `*why`.
 */
#include "web/accounts.h"

#include <libpq-fe.h>

#include "web/secrets.h"
#include "web/throttle.h"

namespace web {

namespace {

// Fills `*why` only on failure, as "commit: " plus the database's text, so calls can be chained
// with && and the first error is the one reported.
bool check(const Rows& rows, const std::string& what, std::string* why) {
  if (rows.ok()) return true;
  *why = what + ": " + rows.error();
  return false;
}

// Several statements as one: all of them or none.
class Transaction {
 public:
  // PostgreSQL does not nest BEGIN: an inner commit would end the outer transaction too. Code
  // holding a Transaction must therefore not call a function that opens another on the same
  // connection.
  explicit Transaction(central::Database& db) : db_(db) { ok_ = run(db_, "BEGIN").ok(); }
  ~Transaction() {
    if (ok_ && !done_) run(db_, "ROLLBACK");
  }
  bool begun() const { return ok_; }
  bool commit(std::string* why) {
    // Set before COMMIT runs, so the destructor sends no ROLLBACK after it, whatever the result.
    done_ = true;
    return check(run(db_, "COMMIT"), "commit", why);
  }

 private:
  central::Database& db_;
  bool ok_ = false, done_ = false;
};

// An UPDATE or DELETE that matches no row still succeeds, so without this test a mistyped name
// would be reported, and audited, as a change made. False means either a missing user or a failed
// query; `*why` tells which.
bool user_exists(central::Database& db, const std::string& name, std::string* why) {
  const Rows r = run(db, "SELECT 1 FROM web_users WHERE name = $1", {name});
  if (!check(r, "users", why)) return false;
  if (r.count() == 0) {
    *why = "no user '" + name + "'";
    return false;
  }
  return true;
}

}  // namespace

// These texts are stored in web_users.role and read back by parse_role, so changing one orphans
// the rows already written.
const char* role_name(Role role) {
  switch (role) {
    case Role::admin: return "admin";
    case Role::timekeeper: return "timekeeper";
    case Role::viewer: return "viewer";
  }
  return "viewer";
}

// Compares through role_name, so the spelling lives in one place, but a new role must be added to
// this list as well as to that switch. The match is exact: "Admin" is refused, and `*role` then
// keeps its old value.
bool parse_role(const std::string& text, Role* role) {
  for (Role r : {Role::admin, Role::timekeeper, Role::viewer})
    if (text == role_name(r)) {
      *role = r;
      return true;
    }
  return false;
}

// Accepts 1 to 64 characters from explicit ASCII ranges, whatever the locale: "desk.2-b" passes,
// "desk 2" does not.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Opens no transaction itself: called inside the caller's, its row is kept or dropped together
// with the change it describes.
bool audit(central::Database& db, const Actor& who, const std::string& action, const std::string& detail,
           std::string* why) {
  return check(run(db, "INSERT INTO audit (actor, address, action, detail) VALUES ($1, $2, $3, $4)",
                   {who.name, who.address, action, detail}),
               "audit log", why);
}

bool add_user(central::Database& db, const Actor& who, const User& user, const std::string& password,
              std::string* why) {
  // Hashed before BEGIN, so no transaction stays open during the work.
  const std::string hash = hash_password(password);
  if (hash.empty()) {
    *why = "cannot hash the password (out of memory)";
    return false;
  }
  Transaction t(db);
  const Rows r = run(db, "INSERT INTO web_users (name, role, password_hash) VALUES ($1, $2, $3)",
                     {user.name, role_name(user.role), hash});
  // 23505 is PostgreSQL's unique violation. It is tested ahead of the general check to give a
  // plainer message, and it also covers two callers adding the same name at once, which a SELECT
  // beforehand would not.
  if (r.sqlstate() == "23505") {
    *why = "user '" + user.name + "' exists already";
    return false;
  }
  if (!check(r, "add user", why)) return false;
  for (const std::string& s : user.stations)
    if (!check(run(db, "INSERT INTO web_user_stations VALUES ($1, $2) ON CONFLICT DO NOTHING", {user.name, s}),
               "add user", why))
      return false;
  std::string detail = "user " + user.name + ", role " + role_name(user.role);
  if (!user.stations.empty()) {
    detail += ", stations";
    for (const auto& s : user.stations) detail += " " + s;
  }
  return audit(db, who, "add user", detail, why) && t.commit(why);
}

bool list_users(central::Database& db, std::vector<User>* users, std::string* why) {
  // The LEFT JOIN keeps users without stations. Their single joined row has a NULL station, which
  // FILTER drops; array_agg over nothing is NULL, and coalesce turns that into '{}', an empty
  // array.
  const Rows r = run(db,
                     "SELECT u.name, u.role, u.disabled, "
                     "       coalesce(array_agg(s.station ORDER BY s.station) FILTER (WHERE s.station IS NOT NULL), '{}') "
                     "FROM web_users u LEFT JOIN web_user_stations s ON s.user_name = u.name "
                     "GROUP BY u.name, u.role, u.disabled ORDER BY u.name");
  if (!check(r, "users", why)) return false;
  // Cleared only once the query has succeeded, so a failure leaves the caller's list as it was.
  users->clear();
  for (int i = 0; i < r.count(); ++i) {
    User u;
    u.name = r.at(i, 0);
    parse_role(r.at(i, 1), &u.role);
    u.disabled = r.at(i, 2) == "t";
    u.stations = parse_array(r.at(i, 3));
    users->push_back(std::move(u));
  }
  return true;
}

// True means the lookup worked, not that the user exists: on a miss `*found` is false and `*user`
// is untouched.
bool find_user(central::Database& db, const std::string& name, User* user, bool* found, std::string* why) {
  std::vector<User> all;
  if (!list_users(db, &all, why)) return false;
  *found = false;
  for (auto& u : all)
    if (u.name == name) {
      *user = std::move(u);
      *found = true;
    }
  return true;
}

bool set_password(central::Database& db, const Actor& who, const std::string& name, const std::string& password,
                  std::string* why) {
  const std::string hash = hash_password(password);
  if (hash.empty()) {
    *why = "cannot hash the password (out of memory)";
    return false;
  }
  Transaction t(db);
  if (!user_exists(db, name, why)) return false;
  // Sessions opened under the old password end in the same transaction. The chain stops at the
  // first failure, and everything before it is rolled back.
  return check(run(db, "UPDATE web_users SET password_hash = $2 WHERE name = $1", {name, hash}), "passwd", why) &&
         check(run(db, "DELETE FROM web_sessions WHERE user_name = $1", {name}), "passwd", why) &&
         audit(db, who, "change password", "user " + name, why) && t.commit(why);
}

bool set_stations(central::Database& db, const Actor& who, const std::string& name,
                  const std::vector<std::string>& stations, std::string* why) {
  Transaction t(db);
  if (!user_exists(db, name, why)) return false;
  // The new list replaces the old one. Inside the transaction other connections never see the gap
  // between delete and inserts, and a failed insert brings the old stations back. An empty list
  // removes them all and is audited as "user desk2: none".
  if (!check(run(db, "DELETE FROM web_user_stations WHERE user_name = $1", {name}), "stations", why)) return false;
  std::string detail = "user " + name + ":";
  for (const std::string& s : stations) {
    if (!check(run(db, "INSERT INTO web_user_stations VALUES ($1, $2) ON CONFLICT DO NOTHING", {name, s}),
               "stations", why))
      return false;
    detail += " " + s;
  }
  if (stations.empty()) detail += " none";
  return audit(db, who, "set stations", detail, why) && t.commit(why);
}

bool disable_user(central::Database& db, const Actor& who, const std::string& name, std::string* why) {
  Transaction t(db);
  if (!user_exists(db, name, why)) return false;
  return check(run(db, "UPDATE web_users SET disabled = true WHERE name = $1", {name}), "disable", why) &&
         check(run(db, "DELETE FROM web_sessions WHERE user_name = $1", {name}), "disable", why) &&
         audit(db, who, "disable user", "user " + name, why) && t.commit(why);
}

// `*why` is filled only for SignIn::failed; throttled and wrong leave it alone. `*session_id` is
// written before the commit, so it counts only when the result is ok.
SignIn sign_in(central::Database& db, const std::string& name, const std::string& password,
               const std::string& address, std::string* session_id, std::string* why) {
  const Actor who{name, address};
  // The throttle first: a refused try costs no password check.
  const Rows counts = run(db,
                          "SELECT count(*) FILTER (WHERE user_name = $1), "
                          "       coalesce(extract(epoch FROM max(at) FILTER (WHERE user_name = $1))::bigint, 0), "
                          "       count(*) FILTER (WHERE address = $2), "
                          "       coalesce(extract(epoch FROM max(at) FILTER (WHERE address = $2))::bigint, 0), "
                          "       extract(epoch FROM now())::bigint "
                          "FROM web_sign_in_failures "
                          "WHERE (user_name = $1 OR address = $2) AND at > now() - make_interval(secs => $3)",
                          {name, address, std::to_string(kFailureWindowSeconds)});
  if (!check(counts, "sign in", why)) return SignIn::failed;
  // Aggregates without GROUP BY return one row even when nothing matches, so row 0 exists, with
  // counts and times of 0. Taking now from the server too keeps both times on one clock.
  const int64_t now = std::stoll(counts.at(0, 4));
  // Failures are weighed per name, from any address, and per address, under any name. The longer
  // wait wins: 0 and 30 give 30.
  const int64_t wait = std::max(sign_in_wait(std::stoi(counts.at(0, 0)), std::stoll(counts.at(0, 1)), now),
                                sign_in_wait(std::stoi(counts.at(0, 2)), std::stoll(counts.at(0, 3)), now));
  // Records the failed try, drops those older than the window and audits it, all in one
  // transaction. Throttled tries are recorded as well, so they raise the counts and move the
  // latest time forward. If the recording fails, the result is failed instead of `outcome`.
  auto failure = [&](const char* action, SignIn outcome) {
    Transaction t(db);
    if (!check(run(db, "DELETE FROM web_sign_in_failures WHERE at < now() - make_interval(secs => $1)",
                   {std::to_string(kFailureWindowSeconds)}),
               "sign in", why) ||
        !check(run(db, "INSERT INTO web_sign_in_failures (user_name, address) VALUES ($1, $2)", {name, address}),
               "sign in", why) ||
        !audit(db, who, action, "", why) || !t.commit(why))
      return SignIn::failed;
    return outcome;
  };
  if (wait > 0) return failure("sign-in refused (throttled)", SignIn::throttled);

  const Rows user = run(db, "SELECT password_hash, disabled FROM web_users WHERE name = $1", {name});
  if (!check(user, "sign in", why)) return SignIn::failed;
  const bool known = user.count() == 1;
  // Called for an unknown name too, with an empty hash; `known` is tested separately, so this
  // result alone cannot admit anyone. Testing it first below also keeps column 1 from being read
  // when there is no row.
  const bool matches = password_matches(known ? user.at(0, 0) : std::string(), password);
  if (!known || !matches || user.at(0, 1) == "t")
    return failure(known && matches ? "failed sign-in (disabled user)" : "failed sign-in", SignIn::wrong);

  *session_id = new_session_id();
  // Only session_key of the id is stored; the id itself goes to the caller. Clearing by name
  // leaves this address's failures under other names counting.
  Transaction t(db);
  if (!check(run(db, "INSERT INTO web_sessions (id_hash, user_name, address) VALUES ($1, $2, $3)",
                 {session_key(*session_id), name, address}),
             "sign in", why) ||
      !check(run(db, "DELETE FROM web_sign_in_failures WHERE user_name = $1", {name}), "sign in", why) ||
      !audit(db, who, "sign in", "", why) || !t.commit(why))
    return SignIn::failed;
  return SignIn::ok;
}

// False with `*why` untouched means there is no usable session; a failed query fills it.
bool session_user(central::Database& db, const std::string& session_id, int idle_minutes, User* user,
                  std::string* why) {
  if (!looks_like_session_id(session_id)) return false;
  const std::string key = session_key(session_id);
  const Rows r = run_prepared(db,
                     "SELECT u.name, u.role, "
                     "       array(SELECT station FROM web_user_stations WHERE user_name = u.name ORDER BY station), "
                     "       s.last_seen < now() - interval '30 seconds' "
                     "FROM web_sessions s JOIN web_users u ON u.name = s.user_name "
                     "WHERE s.id_hash = $1 AND NOT u.disabled AND s.last_seen > now() - make_interval(mins => $2)",
                     {key, std::to_string(idle_minutes)});
  if (!check(r, "session", why) || r.count() != 1) return false;
  user->name = r.at(0, 0);
  parse_role(r.at(0, 1), &user->role);
  user->stations = parse_array(r.at(0, 2));
  user->disabled = false;
  // The idle clock moves on at most twice a minute, not at every request.
  if (r.at(0, 3) == "t") run(db, "UPDATE web_sessions SET last_seen = now() WHERE id_hash = $1", {key});
  return true;
}

// Deleting no row is still a success, so an unknown or expired id is audited as a sign-out too,
// under the name in `who`.
bool sign_out(central::Database& db, const std::string& session_id, const Actor& who, std::string* why) {
  Transaction t(db);
  return check(run(db, "DELETE FROM web_sessions WHERE id_hash = $1", {session_key(session_id)}), "sign out", why) &&
         audit(db, who, "sign out", "", why) && t.commit(why);
}

}  // namespace web

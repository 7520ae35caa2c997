// kadrun-web: the timekeepers' web application over the central database,
// and the commands that manage its users.
#include <malloc.h>
#include <sodium.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>

#include "command_line/command_line.h"
#include "line/tty.h"
#include "messages/messages.h"
#include "stationdir/exit_status.h"
#include "web/accounts.h"
#include "web/secrets.h"
#include "web/server.h"
#include "web/settings.h"

namespace {

using stationdir::kExitDone, stationdir::kExitRefused, stationdir::kExitUsage, stationdir::kExitTryAgainLater;

// One line from standard input, without echo on a terminal.
bool read_secret(const char* prompt, std::string* out, std::string* error) {
  // Cleared first so that a failed or empty read never leaves an older value in `out`. The text
  // read so far stays there when an error returns, so callers must go by the result and not by
  // `out`.
  out->clear();
  // Prompt and closing newline appear only on a terminal, and on stderr, so a piped password gives
  // no extra output and stdout stays free for results.
  const bool terminal = serial::input_is_terminal();
  if (terminal) std::fputs(prompt, stderr);
  const serial::EchoOff quiet;
  for (;;) {
    char ch;
    // One byte at a time and unbuffered, so nothing after the newline is taken from standard
    // input. A second call, as for the repeated password, starts exactly at the next line.
    const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the password: ") + std::strerror(errno);
      return false;
    }
    // End of input counts as the end of the line, so a piped password without a final newline is
    // accepted.
    if (n == 0 || ch == '\n') break;
    // Tested before the byte is added: 1024 bytes pass, and the 1025th ends the read with an
    // error. A trailing '\r' counts too, since it is removed only afterwards.
    if (out->size() >= 1024) {
      *error = "the password line is too long";
      return false;
    }
    out->push_back(ch);
  }
  // The Enter key is not echoed either, so the cursor is moved to the next line here.
  if (terminal) std::fputs("\n", stderr);
  // A line ending in CR LF would otherwise make '\r' part of the password. One is removed at most;
  // a line holding only '\r' ends up empty and is refused below.
  if (!out->empty() && out->back() == '\r') out->pop_back();
  if (out->empty()) *error = "no password given";
  return !out->empty();
}

// The new password: asked twice on a terminal, else one line.
bool new_password(std::string* password, std::string* error) {
  if (!read_secret("New password: ", password, error)) return false;
  if (serial::input_is_terminal()) {
    std::string again;
    if (!read_secret("Type it again: ", &again, error)) return false;
    // The result is taken before the wipe on the next line, which destroys the text being
    // compared. The wipe comes before the branch so that both outcomes clear the second copy.
    const bool same = again == *password;
    sodium_memzero(again.data(), again.size());
    if (!same) {
      *error = "the two passwords differ; nothing changed";
      return false;
    }
  }
  if (password->size() < 8) {
    *error = "a password has at least 8 characters; nothing changed";
    return false;
  }
  return true;
}

// Who is named as the author of a change made from the command line. The name comes from the real
// user id; an id without a passwd entry is shown as its number, as in "command line (1001)".
web::Actor local_actor() {
  const passwd* pw = getpwuid(getuid());
  return {std::string("command line (") + (pw ? pw->pw_name : std::to_string(getuid())) + ")", "local"};
}

}  // namespace

// Runs in stages: parse, check settings and names, start libsodium, then either serve or carry out
// one command on a single connection. The checks come before the connection, so a mistyped name is
// reported even when the database is down. The exit status tells bad usage, an unreachable
// database and a refused change apart.
int main(int argc, char** argv) {
  // A page's rows and its HTML take a few MB, made and freed on every
  // request: kept on the heap rather than mapped afresh each time, where
  // every 4 KB touched costs a page fault (a fifth of a page's CPU).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Up to 64 MiB of free memory at the top of the heap stays with the process; with a lower limit
  // the heap would shrink after a large page and fault its memory in again for the next.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  messages::speak_as("web");
  CLI::App app{"The timekeepers' web application over the central database that kadrun sync fills: who is in now, "
               "days and their open items, the stations' health; and its users.",
               "kadrun web"};
  app.set_help_all_flag("", "");
  std::string config = web::kDefaultSettingsPath;
  bool create_schema = false;
  app.add_option("--config", config, "settings file (default " + std::string(web::kDefaultSettingsPath) + ")")
      ->type_name("FILE");
  app.add_flag("--create-schema", create_schema,
               "bring the database's schema up to this program's version, then end (as the database's owner)");

  CLI::App* user = app.add_subcommand("user", "manage the application's users (in the database of --config)");
  // Shared by the subcommands, which bind their options to the same variables. What the chosen
  // command does not take stays empty, so the checks further down can run for all commands alike.
  std::string name, role;
  std::vector<std::string> stations;
  CLI::App* add = user->add_subcommand("add", "add a user; the password is asked twice, or read from standard input");
  add->add_option("name", name, "1 to 64 letters, digits, '.', '_', '-'")->required()->type_name("NAME");
  add->add_option("--role", role, "admin, timekeeper or viewer")
      ->required()
      ->check(CLI::IsMember({"admin", "timekeeper", "viewer"}).description(""))
      ->type_name("ROLE");
  add->add_option("--station", stations, "a station the user may see (may repeat)")->type_name("ID");
  CLI::App* list = user->add_subcommand("list", "list the users, their roles and stations");
  CLI::App* passwd = user->add_subcommand("passwd", "set a user's password (ends the user's sessions)");
  passwd->add_option("name", name, "the user")->required()->type_name("NAME");
  CLI::App* set_stations = user->add_subcommand("stations", "set the stations a user may see");
  set_stations->add_option("name", name, "the user")->required()->type_name("NAME");
  // At least one station is required here, whereas `user add` takes none as well and then creates
  // the user with an empty station list.
  set_stations->add_option("--station", stations, "a station (may repeat)")->required()->type_name("ID");
  CLI::App* disable = user->add_subcommand("disable", "disable a user (ends the user's sessions)");
  disable->add_option("name", name, "the user")->required()->type_name("NAME");
  app.footer("Settings file: database (a libpq connection string or service=NAME, never a password), listen "
             "(default 127.0.0.1:8080), cookie_secure (on), session_minutes (60), trusted_proxy (none), stale_minutes "
             "(15), days_cache_mb (64; 0 keeps no days).\n" + stationdir::exit_status_help("kadrun web"));
  for (CLI::App* a : {&app, user, add, list, passwd, set_stations, disable}) command_line::add_completion_helper(*a);

  if (const auto end = command_line::parse(app, argc, argv)) return *end;

  // The parser accepts a bare `user`, so it is caught here. get_subcommands() lists the
  // subcommands given on the command line, not those defined.
  if (user->parsed() && user->get_subcommands().empty()) {
    messages::say("user needs a command: add, list, passwd, stations or disable");
    return kExitUsage;
  }
  web::Settings settings;
  std::string error;
  if (!web::read_settings(config, &settings, &error)) {
    messages::say(error);
    return kExitUsage;
  }
  if (settings.database.empty()) {
    messages::say(config + ": key 'database': not set (a libpq connection string or service=NAME)");
    return kExitUsage;
  }
  // An empty name is let through because `user list`, --create-schema and the server take none.
  if (!name.empty() && !web::valid_name(name)) {
    messages::say("user name '" + name + "': 1 to 64 letters, digits, '.', '_', '-'");
    return kExitUsage;
  }
  for (const auto& s : stations)
    if (!web::valid_name(s)) {
      messages::say("station '" + s + "': 1 to 64 letters, digits, '.', '_', '-'");
      return kExitUsage;
    }
  if (!web::secrets_ready()) {
    messages::say("libsodium cannot start");
    return kExitUsage;
  }

  // The server gets only the settings; the connection opened below serves the commands alone.
  if (!create_schema && !user->parsed()) return web::serve(settings);

  central::Database db;
  if (!db.connect(settings.database, &error)) {
    messages::say("central database " + central::describe_conninfo(settings.database) + ": " + error);
    return kExitTryAgainLater;
  }
  // May be combined with a user command: the schema is brought up first, then the command runs on
  // the same connection. Alone, it ends after reporting the versions.
  if (create_schema) {
    central::Database::SchemaChange change;
    if (!db.create_schema(&change, &error)) {
      messages::say(error);
      return change.newer ? kExitUsage : kExitRefused;
    }
    if (change.from == change.to)
      messages::say("the schema is at version " + std::to_string(change.to) + " already");
    else
      messages::say("the schema went from version " + std::to_string(change.from) + " to " + std::to_string(change.to));
    if (!user->parsed()) return kExitDone;
  }

  // Stays true only if the chosen command succeeds. The chain below needs no final else, since
  // `user` without a subcommand has already been turned away.
  bool ok = true;
  const web::Actor who = local_actor();
  if (add->parsed()) {
    web::User u;
    u.name = name;
    // The result can be ignored: the parser's IsMember check has already limited `role` to the
    // three names.
    web::parse_role(role, &u.role);
    u.stations = stations;
    std::string password;
    // Asked for only once the database is connected, so no one types a password twice just to
    // learn that it cannot be reached.
    if (!new_password(&password, &error)) {
      messages::say("user add: " + error);
      return kExitUsage;
    }
    ok = web::add_user(db, who, u, password, &error);
    sodium_memzero(password.data(), password.size());
  } else if (list->parsed()) {
    std::vector<web::User> all;
    ok = web::list_users(db, &all, &error);
    for (const auto& u : all) {
      // Four fields separated by tabs, the stations joined by commas: anna, timekeeper, active,
      // "A1,B2". A user without stations still gets the last tab, so the number of fields stays
      // the same.
      std::string line = u.name + "\t" + web::role_name(u.role) + "\t" + (u.disabled ? "disabled" : "active") + "\t";
      for (std::size_t i = 0; i < u.stations.size(); ++i) line += (i ? "," : "") + u.stations[i];
      std::printf("%s\n", line.c_str());
    }
  } else if (passwd->parsed()) {
    std::string password;
    if (!new_password(&password, &error)) {
      messages::say("user passwd: " + error);
      return kExitUsage;
    }
    ok = web::set_password(db, who, name, password, &error);
    sodium_memzero(password.data(), password.size());
  } else if (set_stations->parsed()) {
    ok = web::set_stations(db, who, name, stations, &error);
  } else if (disable->parsed()) {
    ok = web::disable_user(db, who, name, &error);
  }
  if (!ok) {
    messages::say(error);
    return kExitRefused;
  }
  return kExitDone;
}

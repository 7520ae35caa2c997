/*
 * Builds a throwaway site by running real programs as child processes and checking them through
 * files, exit statuses and SQL. A Site creates its database, applies the schema as owner and then
 * adds a login role; only after that can users be added and servers started. Station directories
 * write into the same database when synced. A failed setup step leaves its reason in the site's
 * failure text, which is what makes ok() false. Servers run until stop(), which the destructor
 * also calls.
 */
#include "web/web_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <libpq-fe.h>

#include "support/postgres/pg_server.h"

extern char** environ;

namespace webtest {

namespace {

// A file that cannot be opened reads as an empty string, so a missing output file looks the same
// as an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

fs::path scratch_dir(const char* what) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable string and not a
  // literal.
  std::string tmpl = std::string("/tmp/zavorin-web-") + what + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  // An inherited TZ is dropped before the new one is added, so the child never sees two entries.
  // UTC matches the gmtime_r used by moment().
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("TZ=", 0) != 0) env.push_back(*e);
  env.push_back("TZ=UTC");
  return env;
}

pid_t spawn(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out, const fs::path& err) {
  std::vector<std::string> args = argv, env = environment();
  std::vector<char*> a, e;
  // The pointer arrays borrow the bytes of args and env, so both vectors must stay alive and
  // unchanged until posix_spawn returns.
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is appended while standard output is truncated: servers of one site share
  // server.err, and a later start keeps the earlier messages.
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a usable path. A failed start gives -1,
  // which callers test before waiting.
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks an unused one; getsockname then reads it back.
  // The socket is closed so that the server can bind the number.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

Run run(const std::vector<std::string>& argv, const std::string& input) {
  const fs::path dir = scratch_dir("run");
  write_file(dir / "in", input);
  Run r;
  const pid_t pid = spawn(argv, dir / "in", dir / "out", dir / "err");
  int status = 0;
  // The status stays -1 when the program could not be started or a signal ended it, so neither
  // case passes for an exit code. Waiting comes before reading, so the output files are complete.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  fs::remove_all(dir);
  return r;
}

std::string record(int staff, const std::string& name, const std::string& bay, int status, const std::string& when) {
  // The blank at the end closes the last field, so records can be appended back to back: 17,
  // CLERK, R&D, 2 gives "17 CLERK R&D 2 " plus the moment and a blank.
  return std::to_string(staff) + " " + name + " " + bay + " " + std::to_string(status) + " " + when + " ";
}

std::string moment(long seconds_ago) {
  const std::time_t t = std::time(nullptr) - seconds_ago;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char b[64];
  // Numbers are not zero-padded, and tm counts months from 0 and years from 1900: 09:05:07 on 3
  // January 2025 becomes "9:5:7|3/1/2025".
  std::snprintf(b, sizeof b, "%d:%d:%d|%d/%d/%d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900);
  return b;
}

std::string register_record(const std::string& staff, const std::string& name) {
  // Staff text starts at byte 0 and the name at byte 6, with NULs filling the rest. "17" and
  // "CLERK" fill bytes 0-1 and 6-10. The length stays 26 only while the name has at most 20 bytes.
  std::string rec(26, '\0');
  rec.replace(0, staff.size(), staff);
  rec.replace(6, name.size(), name);
  return rec;
}

StationDir::StationDir(const std::string& id, const std::string& conninfo, const std::string& rules)
    : id_(id), rules_(rules), dir_(scratch_dir("station")) {
  // The rules are pasted in unchanged as further settings lines, so they must carry their own line
  // breaks.
  write_file(dir_ / "kadrun.conf", "database = " + conninfo + "\nstation_id = " + id + "\n" + rules);
  write_file(dir_ / "kadrun.dat", "");
}
StationDir::~StationDir() { fs::remove_all(dir_); }

void StationDir::append(const std::string& log, const std::string& bytes) { write_file(dir_ / log, bytes, true); }

void StationDir::set_register(const std::vector<std::pair<std::string, std::string>>& staff_and_names) {
  std::string bytes;
  for (const auto& [staff, name] : staff_and_names) bytes += register_record(staff, name);
  // Replaces the whole register, unlike append(); an empty list leaves an empty file.
  write_file(dir_ / "kadrun.dat", bytes);
}

int StationDir::sync() { return run({KADRUN_BINARY, "sync", "--dir", dir_.string(), "--once"}).status; }

Site::Site(const std::string& name) : scratch_(scratch_dir("site")) {
  pgtest::Server& pg = pgtest::shared_server();
  if (!pg.ok()) {
    failure_ = pg.failure();
    return;
  }
  db_ = pg.create_database(name);
  write_file(scratch_ / "owner.conf", "database = " + pg.conninfo(db_) + "\n");
  // The schema step goes before the role below, because IN ROLE fails unless kadrun_web already
  // exists.
  const Run schema = run({KADRUN_WEB_BINARY, "--config", (scratch_ / "owner.conf").string(), "--create-schema"});
  if (schema.status != 0) {
    failure_ = "kadrun-web --create-schema: " + schema.err;
    return;
  }
  std::string why;
  // Roles belong to the whole PostgreSQL server, not to one database, so another site on the
  // shared server may already have made web_login.
  if (!pg.exec(db_,
               "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'web_login') THEN "
               "CREATE ROLE web_login LOGIN IN ROLE kadrun_web; END IF; END $$;",
               &why))
    failure_ = why;
}

Site::~Site() {
  // Servers end before their configuration and log files are removed.
  stop();
  stations_.clear();
  fs::remove_all(scratch_);
}

std::string Site::owner_conninfo() const { return pgtest::shared_server().conninfo(db_); }

StationDir& Site::station(const std::string& id, const std::string& rules) {
  // Held by pointer so that references returned earlier stay valid when the vector grows.
  stations_.push_back(std::make_unique<StationDir>(id, owner_conninfo(), rules));
  return *stations_.back();
}

std::string Site::query(const std::string& sql) const {
  std::string why;
  const std::string v = pgtest::shared_server().query_value(db_, sql, &why);
  // An SQL failure comes back as text starting with "error: ", so a comparison in a test fails
  // with the reason visible.
  return why.empty() ? v : "error: " + why;
}
bool Site::exec(const std::string& sql) const {
  std::string why;
  return pgtest::shared_server().exec(db_, sql, &why);
}

std::string Site::sqlstate_as(const std::string& role, const std::string& sql) const {
  // Opens its own connection, because the statement has to run with the rights of `role` and not
  // the owner's. A failed connection returns "connect: " and the message instead of an SQLSTATE.
  PGconn* conn = PQconnectdb(pgtest::shared_server().conninfo_as(role, db_).c_str());
  std::string state;
  if (PQstatus(conn) != CONNECTION_OK) {
    state = "connect: " + std::string(PQerrorMessage(conn));
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // libpq gives no SQLSTATE for errors it raises itself, hence the fallback word.
      const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      state = code ? code : "error";
    }
    PQclear(r);
  }
  PQfinish(conn);
  return state;
}

bool Site::add_user(const std::string& name, const std::string& role, const std::vector<std::string>& stations,
                    const std::string& password) {
  std::vector<std::string> argv = {KADRUN_WEB_BINARY, "--config", (scratch_ / "owner.conf").string(), "user", "add",
                                   name, "--role", role};
  for (const auto& s : stations) {
    argv.push_back("--station");
    argv.push_back(s);
  }
  // The password goes in on standard input as one line, which keeps it out of the argument list.
  const Run r = run(argv, password + "\n");
  if (r.status != 0) failure_ = "user add " + name + ": " + r.err;
  return r.status == 0;
}

bool Site::start(const std::string& extra_settings) {
  return launch("web", extra_settings, &port_, &server_);
}

int Site::start_another(const std::string& extra_settings) {
  int port = 0;
  pid_t pid = -1;
  // Numbering starts at 2, so the first extra server uses web-2.conf and leaves the first server's
  // web.conf alone.
  if (!launch("web-" + std::to_string(others_.size() + 2), extra_settings, &port, &pid)) return 0;
  others_.push_back(pid);
  return port;
}

bool Site::launch(const std::string& name, const std::string& extra_settings, int* port, pid_t* pid) {
  *port = free_port();
  const fs::path conf = scratch_ / (name + ".conf");
  // The server logs in as web_login, not as the owner, so it runs with the rights granted through
  // kadrun_web. Extra settings follow the fixed lines.
  write_file(conf, "database = " + pgtest::shared_server().conninfo_as("web_login", db_) + "\nlisten = 127.0.0.1:" +
                       std::to_string(*port) + "\ncookie_secure = off\n" + extra_settings);
  write_file(scratch_ / "empty", "");
  *pid = spawn({KADRUN_WEB_BINARY, "--config", conf.string()}, scratch_ / "empty", scratch_ / "server.out",
               scratch_ / "server.err");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A successful connection is the sign of readiness; the process merely existing would not show
    // that it listens yet.
    if (accepts(*port)) return true;
    int status;
    // Notices a server that exits early instead of waiting out the 20 seconds. This call also
    // reaps it, so the pid is set to -1 and stop() will not signal a number that may be reused.
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  failure_ = "kadrun-web did not start: " + server_log();
  return false;
}

void Site::stop() {
  for (const pid_t pid : others_) end_server(pid);
  others_.clear();
  end_server(server_);
  // Makes a second stop() harmless, as when a test stops the site before the destructor does.
  server_ = -1;
}

void Site::end_server(pid_t pid) {
  // kill() with 0 or -1 would signal a whole group or every process it may reach, so unset pids
  // must return here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // waitpid returns 0 while the child still runs. After 10 seconds SIGKILL follows, and the
  // blocking wait then reaps the child so no zombie remains.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Site::server_log() const { return read_file(scratch_ / "server.err"); }

int Site::ship(StationDir& st) { return st.sync(); }

}  // namespace webtest

/*
 * Runs a throwaway PostgreSQL cluster in a scratch directory, reached only through a Unix socket
 * there. The constructor finds the programs, forks a guard process, runs initdb, adds settings and
 * starts the server; the first step that fails leaves its reason in failure_ and ends the work.
 * Server commands go through run_as_owner, which changes to the postgres user when the tests run
 * as root, while each SQL call opens its own connection. The destructor stops the server before it
 * closes the guard's pipe, because that lets the guard delete the directory.
 */
#include "support/postgres/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace pgtest {

namespace {

namespace fs = std::filesystem;

// The newest installed server programs (Debian keeps them per major version).
std::string find_server_programs() {
  std::string best;
  int best_version = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // Compared as numbers, 15 is newer than 9, though as text it would sort first. A name that is
    // no number gives 0 and is passed over.
    const std::string version = entry.path().filename().string();
    const int major = std::atoi(version.c_str());
    if (major > best_version && fs::exists(entry.path() / "bin" / "initdb")) {
      best_version = major;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

// A TCP port nobody listens on now.  The server listens only on its Unix
// socket, whose name carries the port, but a free number keeps it apart from
// anything else the machine runs.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // The port stays 0, which asks the kernel to choose one; getsockname() then tells which. A
  // returned 0 means failure.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string last_lines(const std::string& path, int count) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  // The size is compared before subtracting, since the unsigned difference would wrap for a short
  // file. With 20 lines and a count of 8 the loop starts at index 12.
  for (std::size_t i = lines.size() > static_cast<std::size_t>(count) ? lines.size() - count : 0;
       i < lines.size(); ++i)
    out += "  " + lines[i] + "\n";
  return out;
}

// A PGconn must be finished even when connecting failed, so the early returns rely on this.
struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

Server::Server() {
  bin_ = find_server_programs();
  if (bin_.empty()) {
    failure_ = "no PostgreSQL server programs under /usr/lib/postgresql (scripts/setup.sh installs them)";
    return;
  }
  char tmpl[] = "/tmp/zavorin-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    failure_ = std::string("cannot make a scratch directory: ") + std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  data_ = dir_ + "/data";
  as_root_ = ::geteuid() == 0;
  if (as_root_) {
    // The server refuses to run as root: it runs as the postgres user, who
    // must own the scratch directory.
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      failure_ = "running as root, but there is no postgres user to run the server as";
      return;
    }
  }

  // The guard removes the cluster when this process ends, however it ends:
  // it waits for end-of-file on a pipe that only this process holds.
  int fds[2];
  // O_CLOEXEC closes the write end in every program started later. If the server inherited it, the
  // guard would not see end-of-file when the tests die.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  guard_ = ::fork();
  // The guard gets a session of its own, so Ctrl+C at the terminal does not end it together with
  // the tests.
  if (guard_ == 0) {
    ::setsid();
    ::dup2(fds[0], 0);
    // cat blocks until the pipe closes. A server still running then gets SIGQUIT and up to 100
    // waits of 0.1 s, about ten seconds, before its files are removed.
    const std::string script =
        "cat >/dev/null; pid=$(head -n 1 '" + data_ + "/postmaster.pid' 2>/dev/null); "
        "if [ -n \"$pid\" ]; then kill -QUIT \"$pid\" 2>/dev/null; "
        "n=0; while kill -0 \"$pid\" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done; fi; "
        "rm -rf '" + dir_ + "'";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  guard_pipe_ = fds[1];
  if (guard_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }

  std::string why;
  if (!run_as_owner("'" + bin_ + "/initdb' -D '" + data_ + "' -U " + kSuperuser +
                        " --auth=trust --no-sync --no-locale -E UTF8 >'" + dir_ + "/initdb.log' 2>&1",
                    &why)) {
    failure_ = "initdb failed: " + why + "\n" + last_lines(dir_ + "/initdb.log", 8);
    return;
  }
  port_ = free_port();
  if (port_ == 0) {
    failure_ = "no free port";
    return;
  }
  {
    // Only the socket in the scratch directory; speed over durability.
    std::ofstream conf(data_ + "/postgresql.conf", std::ios::app);
    // initdb has already written this file; the last entry for a name wins, so appending is
    // enough.
    conf << "\nlisten_addresses = ''\n"
         << "unix_socket_directories = '" << dir_ << "'\n"
         << "port = " << port_ << "\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         << "max_connections = 60\nshared_buffers = 32MB\n";
    if (!conf) {
      failure_ = "cannot write postgresql.conf";
      return;
    }
  }
  // The block above has ended, so the configuration is flushed and closed before the server reads
  // it.
  if (!start(&why)) failure_ = why;
}

Server::~Server() {
  if (!data_.empty()) {
    std::string why;
    stop(&why);
  }
  if (guard_pipe_ >= 0) ::close(guard_pipe_);  // the guard now removes the directory
  // Waiting for the guard means the removal is over when the destructor returns.
  if (guard_ > 0) {
    int status = 0;
    ::waitpid(guard_, &status, 0);
  }
}

bool Server::run_as_owner(const std::string& command, std::string* why) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  // The child leaves through _exit(), so the parent's exit handlers and unflushed output are not
  // run a second time.
  if (pid == 0) {
    if (as_root_) {
      const passwd* pw = ::getpwnam("postgres");
      // The group is changed first, because after setuid() the process no longer has the right to
      // do it.
      if (pw == nullptr || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(126);
      ::setenv("HOME", dir_.c_str(), 1);
    }
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  *why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed by a signal";
  return false;
}

bool Server::start(std::string* why) {
  const std::string log = dir_ + "/server.log";
  if (!run_as_owner("'" + bin_ + "/pg_ctl' -D '" + data_ + "' -l '" + log + "' -w -t 60 start >/dev/null 2>&1",
                    why)) {
    *why = "the PostgreSQL server did not start (" + *why + "):\n" + last_lines(log, 8);
    return false;
  }
  return true;
}

bool Server::stop(std::string* why) {
  // Without a pid file no server is running, so stopping a cluster that never started succeeds.
  if (!fs::exists(data_ + "/postmaster.pid")) return true;
  return run_as_owner("'" + bin_ + "/pg_ctl' -D '" + data_ + "' -m fast -w -t 60 stop >/dev/null 2>&1", why);
}

std::string Server::conninfo(const std::string& dbname) const { return conninfo_as(kSuperuser, dbname); }

// A host that begins with a slash makes libpq look for a socket in that directory, and the port
// completes the socket's name.
std::string Server::conninfo_as(const std::string& user, const std::string& dbname) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + user + " dbname=" + dbname +
         " connect_timeout=10";
}

bool Server::exec(const std::string& dbname, const std::string& sql, std::string* why) const {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(conninfo(dbname).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    if (why) *why = PQerrorMessage(conn.get());
    return false;
  }
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, ResultCloser> res(PQexec(conn.get(), sql.c_str()));
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    if (why) *why = PQresultErrorMessage(res.get());
    return false;
  }
  return true;
}

// Returns the first column of the first row. An empty result can also mean an SQL NULL, an empty
// value or a failure, and with no rows *why is empty too.
std::string Server::query_value(const std::string& dbname, const std::string& sql, std::string* why) const {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(conninfo(dbname).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    if (why) *why = PQerrorMessage(conn.get());
    return "";
  }
  std::unique_ptr<PGresult, ResultCloser> res(PQexec(conn.get(), sql.c_str()));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) < 1) {
    if (why) *why = PQresultErrorMessage(res.get());
    return "";
  }
  return PQgetvalue(res.get(), 0, 0);
}

std::string Server::create_database(const std::string& name) {
  std::string why;
  // Sent apart from the CREATE, since statements in one PQexec() share a transaction and neither
  // may run inside one. The name is not quoted, so it must be a plain lower-case identifier.
  exec("postgres", "DROP DATABASE IF EXISTS " + name, &why);
  if (!exec("postgres", "CREATE DATABASE " + name, &why)) failure_ = "CREATE DATABASE " + name + ": " + why;
  return name;
}

// The cluster is built on the first call, shared by later callers and taken down at normal process
// exit.
Server& shared_server() {
  static Server server;
  return server;
}

}  // namespace pgtest

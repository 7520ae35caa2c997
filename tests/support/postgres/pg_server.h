// A private PostgreSQL server for the tests: its own cluster in a scratch
// directory, reached only through a Unix socket in that directory, stopped
// and removed when the object goes -- and by a guard process when the test
// program dies without cleaning up.  Never a server the machine runs.
#pragma once

#include <sys/types.h>

#include <string>

namespace pgtest {

class Server {
 public:
  // Creates the cluster and starts the server; on failure `ok()` is false
  // and `failure()` says why (the tests then fail with that reason).
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // Stops the server (fast shutdown) and starts it again on the same
  // socket, for tests of a database that goes away and comes back.
  bool stop(std::string* why);
  bool start(std::string* why);

  // libpq connection string for `dbname` as the cluster's superuser.
  std::string conninfo(const std::string& dbname = "postgres") const;
  // The same for another role (no password: the cluster trusts its socket).
  std::string conninfo_as(const std::string& user, const std::string& dbname) const;

  // Runs `sql` as the superuser; false with the server's message on error.
  bool exec(const std::string& dbname, const std::string& sql, std::string* why) const;
  // First column of the first row of `sql`, or "" (and `*why`) on error.
  std::string query_value(const std::string& dbname, const std::string& sql,
                          std::string* why = nullptr) const;
  // A new, empty database; its name is returned.
  std::string create_database(const std::string& name);

  const std::string& socket_dir() const { return dir_; }
  int port() const { return port_; }
  static constexpr const char* kSuperuser = "zavorin_test";

 private:
  bool run_as_owner(const std::string& command, std::string* why);

  std::string failure_;
  std::string bin_;       // the server's programs
  std::string dir_;       // scratch directory: socket, log
  std::string data_;      // the cluster
  int port_ = 0;
  bool as_root_ = false;
  pid_t guard_ = -1;
  int guard_pipe_ = -1;
};

// The one server of this test program, started on first use.
Server& shared_server();

}  // namespace pgtest

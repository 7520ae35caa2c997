// A whole site for the web application's tests: a database on the tests'
// private PostgreSQL server, filled by the real `kadrun sync` from real
// station directories, its users made with `kadrun web user add`, and the
// real `kadrun-web` serving it on a loopback port.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace webtest {

namespace fs = std::filesystem;

struct Run {
  int status = -1;
  std::string out, err;
};
// Runs `argv` with `input` on its standard input, TZ=UTC.
Run run(const std::vector<std::string>& argv, const std::string& input = "");

// A record as the station writes it.
std::string record(int staff, const std::string& name, const std::string& bay, int status, const std::string& when);
// "D/M/YYYY" and "H:M:S" of a moment `seconds_ago` before now (UTC), as
// record() takes it: "H:M:S|D/M/YYYY".
std::string moment(long seconds_ago);
// A 26-byte register record.
std::string register_record(const std::string& staff, const std::string& name);

class StationDir {
 public:
  StationDir(const std::string& id, const std::string& conninfo, const std::string& rules);
  const std::string& rules() const { return rules_; }
  ~StationDir();
  const fs::path& dir() const { return dir_; }
  const std::string& id() const { return id_; }
  void append(const std::string& log, const std::string& bytes);
  void set_register(const std::vector<std::pair<std::string, std::string>>& staff_and_names);
  // Ships with `kadrun sync --once`; the exit status.
  int sync();

 private:
  std::string id_, rules_;
  fs::path dir_;
};

class Site {
 public:
  Site(const std::string& name);
  ~Site();
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // The database's name and the owner's connection string.
  const std::string& db() const { return db_; }
  std::string owner_conninfo() const;
  // A new station directory shipping into this site's database, with
  // status_in/status_out and the other `rules` lines of its kadrun.conf.
  StationDir& station(const std::string& id, const std::string& rules = "status_in = 1\nstatus_out = 2\n");
  // Ships the station's records with `kadrun sync --once`; its exit status.
  int ship(StationDir& st);
  bool add_user(const std::string& name, const std::string& role, const std::vector<std::string>& stations,
                const std::string& password);
  // Starts kadrun-web (with extra settings lines); false with failure().
  bool start(const std::string& extra_settings = "");
  // One more kadrun-web on the same database, stopped with the first; its
  // port, or 0 with failure().
  int start_another(const std::string& extra_settings);
  void stop();
  int port() const { return port_; }
  const fs::path& scratch() const { return scratch_; }
  std::string config() const { return (scratch_ / "web.conf").string(); }
  std::string query(const std::string& sql) const;
  bool exec(const std::string& sql) const;
  // Runs `sql` as `role`: "" when it succeeds, else the SQLSTATE.
  std::string sqlstate_as(const std::string& role, const std::string& sql) const;
  std::string server_log() const;

 private:
  std::string failure_;
  std::string db_;
  fs::path scratch_;
  bool launch(const std::string& name, const std::string& extra_settings, int* port, pid_t* pid);
  static void end_server(pid_t pid);
  pid_t server_ = -1;
  int port_ = 0;
  std::vector<pid_t> others_;
  std::vector<std::unique_ptr<StationDir>> stations_;
};

}  // namespace webtest

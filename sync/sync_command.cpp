#include "command_line/command_line.h"
#include "sync/sync_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "messages/messages.h"
#include "station/settings.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"
#include "central/database.h"
#include "sync/forwarder.h"

namespace central {

namespace {

constexpr int kRescanMs = 5000;        // inotify can overflow: look anyway this often
constexpr int kSettleMs = 20;          // let a burst of appends end before a pass
constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 60000;

// A stop signal sets the flag and wakes any wait through the pipe, so a
// signal that comes between a look at the flag and the wait is not lost.
volatile sig_atomic_t g_stop = 0;
int g_stop_pipe[2] = {-1, -1};
void on_stop_signal(int) {
  g_stop = 1;
  const int saved = errno;
  if (g_stop_pipe[1] >= 0) (void)!::write(g_stop_pipe[1], "x", 1);
  errno = saved;
}

// Waits up to `ms` for `fd` (when not -1) to be readable or for a stop
// signal.  True when `fd` woke it.
bool wait_for(int fd, int ms) {
  pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
  if (g_stop) return false;
  const int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
  return n > 0 && fd >= 0 && (fds[1].revents & POLLIN) != 0;
}

void pause_ms(int ms) { wait_for(-1, ms); }

// "kadrun: sync: ...": the forwarder's lines stand apart from the station's
// in a shared journal.
void say(const std::string& line) { messages::say("sync: " + line); }

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

int sync_command(int argc, char** argv) {
  CLI::App app{
      "Ships every complete record of the station's attendance logs, and its register,\n"
      "to the central PostgreSQL database, exactly once.  Reads the station directory\n"
      "only; runs until stopped unless --once is given.\n",
      "kadrun sync"};
  std::string dir = ".";
  bool once = false, create_schema = false;
  app.add_option("--dir", dir, "station directory (default: the current directory)")->type_name("DIR");
  app.add_flag("--once", once, "ship what is there now, then end");
  app.add_flag("--create-schema", create_schema, "create or update the central tables and roles, then end");
  app.footer(
      "Settings in DIR/kadrun.conf:\n"
      "  database = CONNINFO   a libpq connection string or service=NAME; a password\n"
      "                        belongs in ~/.pgpass, never here\n"
      "  station_id = ID       this station's name in the database (default: the host name)\n" +
      stationdir::exit_status_help("kadrun sync"));
  app.set_help_flag("--help", "show this text");
  command_line::add_completion_helper(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    say(std::string(e.what()) + " (see kadrun sync --help)");
    return stationdir::kExitUsage;
  }

  station::Settings settings;
  std::string error;
  if (dir.empty() || !station::read_settings_file(station::settings_path(dir), &settings, &error)) {
    say(dir.empty() ? "--dir: empty directory path" : error);
    return stationdir::kExitUsage;
  }
  const std::string conf = station::settings_path(dir);
  if (settings.database.empty()) {
    say("no central database: set 'database' in " + conf);
    return stationdir::kExitUsage;
  }
  if (!check_conninfo(settings.database, &error)) {
    say(conf + ": database: " + error);
    return stationdir::kExitUsage;
  }
  std::string station = settings.station_id;
  if (station.empty()) {
    station = host_name();
    if (!station::is_station_id(station)) {
      say("the host name cannot serve as station id; set 'station_id' in " + conf);
      return stationdir::kExitUsage;
    }
  }
  const std::string where = describe_conninfo(settings.database);

  Database db;
  if (create_schema) {
    Database::SchemaChange change;
    if (!db.connect(settings.database, &error) || !db.create_schema(&change, &error)) {
      say("cannot create the schema in " + where + ": " + error);
      return change.newer ? stationdir::kExitUsage : stationdir::kExitTryAgainLater;
    }
    std::printf("kadrun: sync: schema version %d in %s\n", change.to, where.c_str());
    return 0;
  }

  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    say("cannot read station directory '" + dir + "' (--dir): " + std::strerror(errno));
    return stationdir::kExitUsage;
  }
  int watch = -1;
  if (!once) {
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(),
                                         IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                             IN_DELETE | IN_ATTRIB) < 0)
      say(std::string("cannot watch the directory (") + std::strerror(errno) + "); looking every " +
          std::to_string(kRescanMs / 1000) + " s instead");
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  }

  Forwarder forwarder(dir_fd, station, &db, say, [] { return g_stop != 0; });
  int backoff_ms = kFirstBackoffMs;
  bool away = false;  // the database failure was reported and not yet cleared
  int status = 0;
  while (!g_stop) {
    bool ok = db.connected();
    if (!ok) {
      int version = 0;
      ok = db.connect(settings.database, &error) && db.schema_version(&version, &error);
      if (ok && version == 0) {
        ok = false;
        error = "no kadrun schema there (kadrun sync --create-schema)";
      }
      if (ok) forwarder.forget_positions();
    }
    if (ok) ok = forwarder.pass(&error);
    if (!ok) {
      if (!away)
        say("central database " + where + ": " + error +
            (once ? "" : "; trying again, at most a minute apart"));
      away = true;
      db.disconnect();
      if (once) {
        status = stationdir::kExitTryAgainLater;
        break;
      }
      pause_ms(backoff_ms);
      backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
      continue;
    }
    if (away) say("central database " + where + " reached again; catching up");
    away = false;
    backoff_ms = kFirstBackoffMs;
    if (once) {
      status = forwarder.counts().refused_logs > 0 ? stationdir::kExitLogRefused : 0;
      break;
    }
    // Wait for a change in the directory, or for the next rescan.
    if (wait_for(watch, kRescanMs)) {
      pause_ms(kSettleMs);
      char events[8192];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  ::close(dir_fd);
  for (int& fd : g_stop_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return status;
}

}  // namespace central

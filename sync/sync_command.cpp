/*
 * Turns the arguments and DIR/kadrun.conf into one run: a single command (schema, new station,
 * station list, re-admission) that then ends, or the loop that ships logs until stopped. Directory
 * and settings are checked before any connection is tried. For re-admission and for the loop,
 * reach_database has to succeed first: it connects, checks the schema version and announces the
 * station. The loop then makes a pass and waits for directory events or a timeout; on failure it
 * disconnects and retries with growing waits. The stop flag and its pipe tie the signal handler to
 * the waits, the Database and the Forwarder.
 */
#include "command_line/command_line.h"
#include "sync/sync_command.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "attendance/cp437.h"
#include "messages/messages.h"
#include "messages/shown_value.h"
#include "settings/settings.h"
#include "stationdir/exit_status.h"
#include "stationdir/station_dir.h"
#include "central/database.h"
#include "sync/forwarder.h"
#include "sync/readmit.h"
#include "version/version.h"

namespace central {

namespace {

constexpr int kRescanMs = 5000;        // inotify can overflow: look anyway this often
constexpr int kSettleMs = 20;          // let a burst of appends end before a pass
constexpr int kFirstBackoffMs = 1000;
constexpr int kMaxBackoffMs = 60000;
constexpr int kHeartbeatMs = 60000;          // the station's last contact, when idle
constexpr int kAwayReportMs = 5 * 60000;     // "still away" this often
constexpr int64_t kFullCheckMs = 24LL * 3600 * 1000;  // every log against its digest

// Steady clock, so the intervals measured with it do not jump when the host's time is set; the
// values mean nothing as dates.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A stop signal sets the flag and wakes any wait through the pipe, so a
// signal that comes between a look at the flag and the wait is not lost.
volatile sig_atomic_t g_stop = 0;
int g_stop_pipe[2] = {-1, -1};
// Does only what is allowed in a signal handler: sets the flag and calls write. errno is put back
// because the interrupted code may be about to read it, and the pipe is non-blocking, so a full
// one cannot hang the handler.
void on_stop_signal(int) {
  g_stop = 1;
  const int saved = errno;
  if (g_stop_pipe[1] >= 0) (void)!::write(g_stop_pipe[1], "x", 1);
  errno = saved;
}

// Waits up to `ms` for `fd` (when not -1) to be readable or for a stop
// signal.  True when `fd` woke it.
bool wait_for(int fd, int ms) {
  // Nothing here takes the byte out of the pipe again, so a stop stays visible to later polls too.
  // An interrupted poll gives -1 and counts as not woken by `fd`.
  pollfd fds[2] = {{g_stop_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
  if (g_stop) return false;
  const int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
  return n > 0 && fd >= 0 && (fds[1].revents & POLLIN) != 0;
}

void pause_ms(int ms) { wait_for(-1, ms); }

using messages::say;

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The host's time zone by its IANA name (TZ, else /etc/localtime's link
// into the zone files, else /etc/timezone); empty when none is known.
std::string time_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
    // A leading ':' is allowed by POSIX and dropped, and 9 is the length of "zoneinfo/":
    // ":/usr/share/zoneinfo/Europe/Rome" gives "Europe/Rome". A name over 64 characters gives an
    // empty result, without a look at the files below.
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    const std::size_t at = name.find("zoneinfo/");
    if (at != std::string::npos) name = name.substr(at + 9);
    return name.size() <= 64 ? name : "";
  }
  char target[PATH_MAX] = {};
  // readlink adds no NUL and returns the length instead. It fails when /etc/localtime is a plain
  // file, and then /etc/timezone is tried.
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string link(target, static_cast<std::size_t>(n));
    const std::size_t at = link.find("zoneinfo/");
    if (at != std::string::npos) return link.substr(at + 9);
  }
  if (std::FILE* f = std::fopen("/etc/timezone", "r")) {
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string name = got ? line : "";
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name;
  }
  return "";
}

// Host name plus resolved path, so the same directory gives the same text whether named as "." or
// in full; reach_database compares it with the directory the station shipped from before. A path
// that cannot be resolved is used as given.
std::string directory_identity(const std::string& dir) {
  char resolved[PATH_MAX];
  const std::string path = ::realpath(dir.c_str(), resolved) ? std::string(resolved) : dir;
  return host_name() + ":" + path;
}

// A password of 24 letters and digits, from the kernel's random source.
bool new_password(std::string* password) {
  // Leaves out I, O, l, 0 and 1, which are easily misread when copied by hand. The final NUL is
  // not part of the choice, hence the - 1 below.
  static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  unsigned char bytes[24];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  password->clear();
  for (unsigned char b : bytes) *password += kAlphabet[b % (sizeof kAlphabet - 1)];
  return true;
}

// A field of a ~/.pgpass line: ':' and '\' escaped.
std::string pgpass_field(const std::string& text) {
  std::string out;
  for (char c : text) {
    // For example a:b\c becomes a\:b\\c; unescaped, the ':' would end the field early.
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool is_role_name(const std::string& name) {
  // PostgreSQL cuts identifiers to 63 bytes by default, so a longer name would not be the role
  // asked for. Refusing an empty name also catches --add-station without --role.
  if (name.empty() || name.size() > 63) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// A failure put down to the settings will not pass by itself and gets the usage status; every
// other kind asks for a later try. Callers that judge a kind differently test for it before
// calling this.
int status_of(const Database& db) {
  return db.failure() == Database::Failure::settings ? stationdir::kExitUsage : stationdir::kExitTryAgainLater;
}

}  // namespace

int sync_command(int argc, char** argv) {
  messages::speak_as("sync");
  CLI::App app{
      "Ships every complete record of the station's attendance logs, and its register,\n"
      "to the central PostgreSQL database, exactly once.  Reads the station directory\n"
      "only; runs until stopped unless --once is given.\n",
      "kadrun sync"};
  std::string dir = ".", readmit, add_station, role;
  bool once = false, create_schema = false, list_stations = false;
  app.add_option("--dir", dir, "station directory (default: the current directory)")->type_name("DIR");
  app.add_flag("--once", once, "ship what is there now, then end")->disable_flag_override();
  app.add_flag("--create-schema", create_schema, "create or update the central tables and roles, then end")
      ->disable_flag_override();
  app.add_option("--readmit", readmit,
                 "ship a refused log again: its records not stored yet, as a new generation, then end")
      ->type_name("LOG");
  app.add_option("--add-station", add_station,
                 "as the database's owner: a login role for station ID (with --role), then end")
      ->type_name("ID");
  app.add_option("--role", role, "with --add-station: the station's login role")->type_name("NAME");
  app.add_flag("--list-stations", list_stations, "list the stations, their roles and status, then end")
      ->disable_flag_override();
  app.footer("Settings in DIR/kadrun.conf:\n" + station::settings_entries({"database", "station_id"}) + "\n" +
             stationdir::exit_status_help("kadrun sync"));
  app.set_help_flag("--help", "show this text");
  app.allow_extras();  // said below in the words of the other programs
  command_line::add_completion_helper(app);
  if (const auto end = command_line::parse(app, argc, argv)) return *end;
  const int commands = int{create_schema} + int{!readmit.empty()} + int{!add_station.empty()} + int{list_stations};
  if (commands > 1) {
    return command_line::refuse("--create-schema, --readmit, --add-station and --list-stations go one at a time");
  }
  if (!role.empty() && add_station.empty()) {
    return command_line::refuse("--role goes with --add-station");
  }
  if (!add_station.empty() && (!station::is_station_id(add_station) || !is_role_name(role))) {
    say("--add-station needs a station id (1 to 64 letters, digits, '.', '_', '-') and --role NAME (1 to 63 of "
        "the same)");
    return stationdir::kExitUsage;
  }

  if (dir.empty()) {
    say("--dir: empty directory path");
    return stationdir::kExitUsage;
  }
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    say("cannot read station directory '" + messages::shown(dir) + "' (--dir): " + std::strerror(errno));
    return stationdir::kExitUsage;
  }
  // Declared ahead of the Forwarder, so it is destroyed after it and the directory stays open as
  // long as the Forwarder may use it; every return below closes it.
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } dir_closer{dir_fd};

  station::Settings settings;
  std::string error;
  const std::string conf = station::settings_path(dir);
  if (!station::read_settings_file(conf, &settings, &error)) {
    say(error);
    return stationdir::kExitUsage;
  }
  // The settings decide where and as whom the records go: a file anyone
  // may change is not taken.
  struct stat conf_stat{};
  if (::lstat(conf.c_str(), &conf_stat) == 0 && (conf_stat.st_mode & S_IWOTH) != 0) {
    say(messages::shown(conf) + ": writable by every user, and it says where the records go; not used (chmod o-w " +
        messages::shown(conf) + ")");
    return stationdir::kExitUsage;
  }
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

  // A stop is honoured at once, while connecting or waiting for the server
  // too.
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  // Declared before `db`, so it runs after db's destructor and the stop descriptor lent below
  // stays open for the database's whole life. The entries return to -1, the value the handler
  // tests.
  struct PipeCloser {
    ~PipeCloser() {
      for (int& fd : g_stop_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  } pipe_closer;

  Database db;
  db.set_stop_fd(g_stop_pipe[0]);
  db.set_notice_handler([](const std::string& line) { say("central database: " + line); });

  if (create_schema) {
    Database::SchemaChange change;
    if (!db.connect(settings.database, &error) || !db.create_schema(&change, &error)) {
      say("cannot create the schema in " + where + ": " + error);
      return change.newer ? stationdir::kExitUsage : status_of(db);
    }
    std::printf("%sschema version %d in %s\n", messages::prefix().c_str(), change.to, where.c_str());
    return 0;
  }
  if (!add_station.empty()) {
    std::string password;
    if (!new_password(&password)) {
      say("cannot make a password: " + std::string(std::strerror(errno)));
      return stationdir::kExitTryAgainLater;
    }
    if (!db.connect(settings.database, &error) || !db.add_station(add_station, role, password, &error)) {
      say("cannot add station '" + add_station + "' in " + where + ": " + error);
      // Here a failed statement gives the usage status, where status_of would say to try later:
      // the same station and role would most likely be refused again.
      return db.failure() == Database::Failure::statement ? stationdir::kExitUsage : status_of(db);
    }
    PGconn* conn = db.handle();
    const std::string host = PQhost(conn) ? PQhost(conn) : "", port = PQport(conn) ? PQport(conn) : "";
    const std::string dbname = PQdb(conn) ? PQdb(conn) : "";
    // A .pgpass line is host, port, database, user, password. The first four are escaped; the
    // password needs no escaping because new_password uses only letters and digits.
    std::printf(
        "station %s ships as role %s.  On the station, this line into ~/.pgpass of the user the\n"
        "forwarder runs as (mode 0600; the host as the station reaches the server):\n"
        "%s:%s:%s:%s:%s\n"
        "and into its kadrun.conf:\n"
        "database = host=%s port=%s dbname=%s user=%s\n"
        "station_id = %s\n",
        add_station.c_str(), role.c_str(), pgpass_field(host).c_str(), pgpass_field(port).c_str(),
        pgpass_field(dbname).c_str(), pgpass_field(role).c_str(), password.c_str(), host.c_str(), port.c_str(),
        dbname.c_str(), role.c_str(), add_station.c_str());
    return 0;
  }
  if (list_stations) {
    Result r;
    if (!db.connect(settings.database, &error) ||
        !db.exec("list the stations",
                 "SELECT s.station, coalesce((SELECT string_agg(r.db_role, ',') FROM station_roles r "
                 "WHERE r.station = s.station), '-'), coalesce(to_char(s.last_contact, 'YYYY-MM-DD HH24:MI:SS'), '-'), "
                 "coalesce(to_char(s.last_record_local, 'YYYY-MM-DD HH24:MI:SS'), '-'), "
                 "(SELECT count(*) FROM refused_logs f WHERE f.station = s.station), coalesce(s.program_version, '-'), "
                 "coalesce(s.directory, '-') FROM stations s ORDER BY s.station",
                 {}, &r, &error)) {
      say("cannot list the stations in " + where + ": " + error);
      return status_of(db);
    }
    std::printf("%-20s %-16s %-19s  %-19s  %7s  %-8s  %s\n", "station", "role", "last contact", "last record",
                "refused", "version", "directory");
    for (int i = 0; i < PQntuples(r.get()); ++i)
      std::printf("%-20s %-16s %-19s  %-19s  %7s  %-8s  %s\n", PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1),
                  PQgetvalue(r.get(), i, 2), PQgetvalue(r.get(), i, 3), PQgetvalue(r.get(), i, 4),
                  PQgetvalue(r.get(), i, 5), PQgetvalue(r.get(), i, 6));
    return 0;
  }

  StationProfile profile;
  profile.directory = directory_identity(dir);
  profile.version = ZAVORIN_VERSION;
  profile.time_zone = time_zone_name();
  profile.status_in = settings.status_in;
  profile.status_out = settings.status_out;
  profile.max_shift_hours = settings.max_shift_hours;
  profile.repeat_seconds = settings.repeat_seconds;
  profile.overtime_day_minutes = settings.overtime_day_minutes;
  profile.overtime_week_minutes = settings.overtime_week_minutes;
  profile.break_after_minutes = settings.break_after_minutes;
  profile.break_minutes = settings.break_minutes;

  // Connects, checks the schema and greets the database as the station.
  Forwarder forwarder(dir_fd, station, &db, say, [] { return g_stop != 0; });
  bool taken = false;  // another directory ships as this station
  // Run for each new connection. The order matters: the schema version is checked before the
  // hello, because it settles a field of the profile that the hello sends. A refused schema or a
  // taken station disconnects here; after other failures the shipping loop does so.
  auto reach_database = [&](std::string* why) {
    int version = 0;
    if (!db.connect(settings.database, why)) return false;
    if (!db.schema_at_least(kForwarderSchemaVersion, "kadrun sync", &version, why)) {
      db.disconnect();
      return false;
    }
    profile.pay_settings = version >= kPaySettingsSchemaVersion;
    StationHello hello;
    if (!db.station_hello(station, profile, &hello, why)) return false;
    taken = hello.taken;
    if (hello.taken) {
      *why = "station id '" + station + "' already shipped by another directory (" + hello.previous_directory +
             ", last contact " + hello.previous_contact + "); not shipping from " + profile.directory;
      db.disconnect();
      return false;
    }
    if (!hello.previous_directory.empty() && hello.previous_directory != profile.directory)
      forwarder.set_previous_directory(hello.previous_directory);
    // A new connection starts with no remembered positions, so the next pass holds every log
    // against its digest, as the daily check does.
    forwarder.forget_positions();
    return true;
  };

  if (!readmit.empty()) {
    Readmission outcome;
    if (!reach_database(&error) || !readmit_log(dir_fd, station, readmit, &db, &outcome, &error)) {
      say("cannot re-admit '" + messages::shown(attendance::to_utf8(readmit)) + "': " + error);
      return db.failure() == Database::Failure::none ? stationdir::kExitUsage : status_of(db);
    }
    std::printf(
        "%s%s re-admitted as generation %d: %llu records were stored before, %llu of them are in the "
        "log now; %llu new records shipped\n",
        messages::prefix().c_str(), attendance::to_utf8(readmit).c_str(), outcome.generation,
        static_cast<unsigned long long>(outcome.stored_before), static_cast<unsigned long long>(outcome.found_again),
        static_cast<unsigned long long>(outcome.shipped_new));
    return 0;
  }

  int watch = -1;
  if (!once) {
    // A failed watch does not end the run: the wait in the loop then times out every 5 s and a
    // whole pass follows. IN_NONBLOCK is needed by the event reading below, which goes on until
    // nothing is left.
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(),
                                         IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                             IN_DELETE | IN_ATTRIB) < 0)
      say(std::string("cannot watch the directory (") + std::strerror(errno) + "); looking every " +
          std::to_string(kRescanMs / 1000) + " s instead");
  }

  int backoff_ms = kFirstBackoffMs;
  bool away = false;  // the database failure was reported and not yet cleared
  int64_t away_since = 0, away_reported = 0, last_full = 0, last_hello = now_ms(), last_check = now_ms();
  int status = 0;
  std::vector<std::string> changed;  // logs named by the change events since the last pass
  bool whole_pass = true;
  while (!g_stop) {
    bool ok = db.connected();
    if (!ok) {
      ok = reach_database(&error);
      whole_pass = true;
      if (ok) last_hello = now_ms();
    }
    // Taken before the pass, so that a pass that fails after committing some batches can still be
    // told from one that shipped nothing.
    const uint64_t shipped_before = forwarder.counts().shipped;
    if (ok) {
      const int64_t now = now_ms();
      if (now - last_check >= kFullCheckMs) {
        forwarder.forget_positions();  // every log against its digest again
        last_check = now;
      }
      // The names in `changed` suffice between rescans; after a new connection, an event overflow
      // or 5 s without a whole pass, the whole directory is looked at. Steady events thus cannot
      // put the whole pass off.
      if (whole_pass || now - last_full >= kRescanMs) {
        ok = forwarder.pass(&error) && forwarder.recheck_refused(&error);
        last_full = now;
      } else {
        ok = forwarder.pass_changed(changed, &error);
      }
      // Measured from the last hello and not from the last shipment, so it goes out about once a
      // minute even while records flow.
      if (ok && now_ms() - last_hello >= kHeartbeatMs) {
        StationHello hello;
        ok = db.station_hello(station, profile, &hello, &error);
        last_hello = now_ms();
      }
    }
    // A stop during the pass can make it fail; leaving here keeps that from being reported as a
    // database failure, and the status stays 0.
    if (g_stop) break;
    if (!ok) {
      // Wrong settings will not mend while waiting, so this ends the run even without --once.
      if (db.failure() == Database::Failure::settings) {
        say("central database " + where + ": " + error);
        status = stationdir::kExitUsage;
        break;
      }
      const int64_t now = now_ms();
      if (!away) {
        say("central database " + where + ": " + error +
            (once ? "" : "; trying again, at most a minute apart"));
        away_since = away_reported = now;
      } else if (now - away_reported >= kAwayReportMs) {
        // `away_since` stays at the first failure while `away_reported` moves with each message,
        // so the minutes add up: 330000 ms prints as 5, rounded down.
        say("central database " + where + " away for " + std::to_string((now - away_since) / 60000) +
            " min; " + std::to_string(forwarder.waiting_records()) + " records wait (" + error + ")");
        away_reported = now;
      }
      away = true;
      // Leaves the database unconnected, so the next round goes through reach_database and a whole
      // pass; names still in `changed` are covered by that.
      db.disconnect();
      if (once) {
        status = taken ? stationdir::kExitUsage : stationdir::kExitTryAgainLater;
        break;
      }
      // Progress means the database works: a committed batch starts the
      // waits from the shortest again.
      if (forwarder.counts().shipped > shipped_before) backoff_ms = kFirstBackoffMs;
      pause_ms(backoff_ms);
      // Doubled after the wait: 1, 2, 4, 8, 16, 32 s, then 60 s, since 64 is over the limit.
      backoff_ms = std::min(backoff_ms * 2, kMaxBackoffMs);
      continue;
    }
    if (away) say("central database " + where + " reached again; catching up");
    away = false;
    backoff_ms = kFirstBackoffMs;
    whole_pass = false;
    changed.clear();
    if (once) {
      status = forwarder.counts().refused_logs > 0 ? stationdir::kExitLogRefused : 0;
      break;
    }
    // Wait for a change in the directory, or for the next rescan; the
    // change events name the files, so only those are read.
    if (wait_for(watch, kRescanMs)) {
      // Events keep queuing in the kernel during this pause, so the reading below takes the whole
      // burst and a log appended to many times is named once.
      pause_ms(kSettleMs);
      alignas(inotify_event) char events[16384];
      for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        for (char* p = events; p < events + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(p);
          // An overflow means the kernel dropped events and their names, so only a whole pass
          // finds what changed.
          if ((e->mask & IN_Q_OVERFLOW) != 0) whole_pass = true;
          // `len` is 0 for events on the directory itself and for an overflow, which carry no
          // name.
          if (e->len > 0) {
            const std::string name = e->name;
            if (std::find(changed.begin(), changed.end(), name) == changed.end()) changed.push_back(name);
          }
          // Events vary in length: the fixed header is followed by `len` bytes of name, padding
          // included.
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (changed.size() > 4096) whole_pass = true;
    }
  }
  if (watch >= 0) ::close(watch);
  return status;
}

}  // namespace central

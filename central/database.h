// The central database over libpq.  Every value travels as a statement
// parameter; no outside text is ever part of SQL.  Every wait (connecting,
// a statement) is bounded, and ends early when the stop descriptor given to
// set_stop_fd becomes readable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace central {

// A libpq result, cleared when it goes, and its rows read as text.  An
// empty one (no connection) is not ok().
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  PGresult* get() const { return r_.get(); }
  void reset(PGresult* r = nullptr) { r_.reset(r); }
  explicit operator bool() const { return r_ != nullptr; }

  bool ok() const;  // a command or rows, no error
  int count() const;
  std::string at(int row, int col) const;
  bool is_null(int row, int col) const;
  std::string error() const;     // the server's message, one line
  std::string message() const;   // its primary message alone, for a person to read
  std::string sqlstate() const;  // "23505", ...; empty when ok

 private:
  struct Closer {
    void operator()(PGresult* r) const;
  };
  std::unique_ptr<PGresult, Closer> r_;
};

// Checks a `database` setting: a libpq connection string, URI or
// "service=NAME".  A password in it is refused: it belongs in ~/.pgpass.
bool check_conninfo(const std::string& conninfo, std::string* why);
// The connection string with any password left out, for messages.
std::string describe_conninfo(const std::string& conninfo);
// A libpq message as one line (its line breaks and indents as single blanks).
std::string one_line(const char* text);
// A text array literal of `items`, each quoted, for a text[] parameter:
// {"a","b"}.
std::string text_array(const std::vector<std::string>& items);

// The oldest schema version the forwarder works with.
inline constexpr int kForwarderSchemaVersion = 2;
// The first version whose stations take the payroll settings.
inline constexpr int kPaySettingsSchemaVersion = 4;

// One attendance record on its way to the events table.
struct EventRow {
  std::string log;         // file name, UTF-8
  uint64_t offset = 0;
  uint32_t length = 0;
  std::string raw;         // the record's bytes as stored
  int staff = 0;
  std::string name;        // UTF-8
  std::string bay;         // " ", "R&D", "OFF" or the number
  int status = 0;
  std::string local_time;  // "YYYY-MM-DD HH:MM:SS"
};

// Where a log stands once a batch is in: the end of its last record, and
// the SHA-256 of the log's bytes up to there.
struct LogReach {
  std::string log;  // UTF-8
  int generation = 0;
  uint64_t end = 0;
  std::string digest;  // 32 bytes
};

// One register record on its way to the employees table.
struct EmployeeRow {
  int position = 0;
  std::string staff_no;  // UTF-8
  std::string name;      // UTF-8
};

// A log as the database knows it.
struct LogPosition {
  int generation = 0;
  uint64_t shipped_to = 0;
  std::string digest;    // empty when none was kept yet (shipped by an older program)
  bool has_last = false;  // the last record, given when there is no digest
  uint64_t last_offset = 0;
  std::string last_raw;
  bool refused = false;
};

// What the database knew of the station before a forwarder greeted it.
struct StationHello {
  bool taken = false;  // another directory ships as this station now
  std::string previous_directory;
  std::string previous_contact;
};

// The station's settings that travel with its records.
struct StationProfile {
  std::string directory;  // host:path
  std::string version;
  std::string time_zone;  // IANA name, or empty
  std::vector<int> status_in, status_out;
  int max_shift_hours = 0, repeat_seconds = 0;
  // For payroll totals, in minutes (0: off); shipped when `pay_settings`
  // says the database takes them.
  int overtime_day_minutes = 0, overtime_week_minutes = 0, break_after_minutes = 0, break_minutes = 0;
  bool pay_settings = false;
};

class Database {
 public:
  enum class Failure { none, settings, connection, statement, stopped };

  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A descriptor that becomes readable when the program is to stop.
  void set_stop_fd(int fd) { stop_fd_ = fd; }
  // Where the server's notices and warnings go (one line each).
  void set_notice_handler(std::function<void(const std::string&)> handler);

  bool connect(const std::string& conninfo, std::string* why, const char* application = "kadrun-sync");
  void disconnect();
  bool connected() const;
  bool in_transaction() const;
  // What the last failure was: the settings (nothing a retry mends), the
  // connection, a refused statement, or a stop.
  Failure failure() const { return failure_; }

  // One statement; parameters as text (nullptr for NULL).  Waits at most
  // as long as the session's statement_timeout lets the server work.
  bool exec(const std::string& what, const char* sql, const std::vector<const char*>& params, Result* result,
            std::string* why, bool binary_results = false);
  bool exec(const std::string& what, const char* sql, std::string* why) {
    Result r;
    return exec(what, sql, {}, &r, why);
  }

  // Brings the schema to the newest version this program knows, applying
  // the migrations the database lacks in one transaction; nothing when it
  // is there already.  A database at a newer version than the program
  // knows is left alone: false, `newer` set and `*why` saying so.
  struct SchemaChange {
    int from = 0, to = 0;
    bool newer = false;
  };
  // `up_to` stops at an older version (a database as an older program
  // left it, for the migrations' tests); 0 goes to the newest.
  bool create_schema(SchemaChange* change, std::string* why, int up_to = 0);
  // The schema version in the database; 0 when none was applied.
  bool schema_version(int* version, std::string* why);
  // False, `*why` saying what to run, when the database's schema is older
  // than `needed` (the program `program` brings it up with
  // --create-schema); `*version` is what it is.
  bool schema_at_least(int needed, const std::string& program, int* version, std::string* why);

  bool station_hello(const std::string& station, const StationProfile& profile, StationHello* hello,
                     std::string* why);
  // Every log of the station the database has positions for, by UTF-8 name.
  bool log_positions(const std::string& station, std::map<std::string, LogPosition>* logs, std::string* why);
  // Inserts rows [first, last) and moves the logs' positions, in one
  // transaction (or in the caller's, when one is open); rows already
  // stored are left as they are.
  bool ship_events(const std::string& station, const std::vector<EventRow>& rows, std::size_t first,
                   std::size_t last, const std::vector<LogReach>& reaches, std::string* why);
  // Replaces the station's employees in one transaction.
  bool replace_employees(const std::string& station, const std::vector<EmployeeRow>& rows, std::string* why);
  bool refuse_log(const std::string& station, const std::string& log, const std::string& reason, std::string* why);
  // The raw bytes of every record stored for the log, of any generation.
  bool log_records(const std::string& station, const std::string& log, std::vector<std::string>* raws,
                   std::string* why);
  // Starts the log's next generation; `*generation` is its number.
  bool readmit_log(const std::string& station, const std::string& log, uint64_t found_again, uint64_t shipped_new,
                   int* generation, std::string* why);
  // As the owner: a login role for the station with a new password.
  bool add_station(const std::string& station, const std::string& role, const std::string& password,
                   std::string* why);

  // A statement sent often (a server's page): parsed and planned once per
  // connection, then run by name, so that the server may keep its plan.
  // Parameters as text (nullptr for NULL).  The rows, or a result that is
  // not ok() (no connection: an empty one).  A statement the server no
  // longer holds (dropped, or made stale by a change of the schema) is
  // prepared again, once.
  Result run_prepared(const char* sql, const std::vector<const char*>& params, bool binary_results = false);

  PGconn* handle() const { return conn_; }

 private:
  bool fail(std::string* why, const std::string& what, Failure kind);
  bool wait_socket(bool for_write, int64_t deadline_ms, std::string* why);

  PGconn* conn_ = nullptr;
  int stop_fd_ = -1;
  Failure failure_ = Failure::none;
  std::function<void(const std::string&)> notice_;
  std::map<std::string, std::string, std::less<>> prepared_;  // SQL -> the name it was prepared under
  unsigned long prepared_names_ = 0;  // names given on this connection
};

}  // namespace central

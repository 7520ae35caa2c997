// The central database as the forwarder uses it, over libpq.  Every value
// travels as a statement parameter; no outside text is ever part of SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace central {

// A libpq result, cleared when it goes.
struct ResultCloser {
  void operator()(PGresult* r) const;
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// Checks a `database` setting: a libpq connection string, URI or
// "service=NAME".  A password in it is refused: it belongs in ~/.pgpass.
bool check_conninfo(const std::string& conninfo, std::string* why);
// The connection string with any password left out, for messages.
std::string describe_conninfo(const std::string& conninfo);
// A libpq message as one line (its line breaks and indents as single blanks).
std::string one_line(const char* text);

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

// One register record on its way to the employees table.
struct EmployeeRow {
  int position = 0;
  std::string staff_no;  // UTF-8
  std::string name;      // UTF-8
};

// The last record of a log the database holds.
struct ShippedTail {
  bool any = false;
  uint64_t offset = 0;
  std::string raw;
  uint64_t end() const { return any ? offset + raw.size() : 0; }
};

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool connect(const std::string& conninfo, std::string* why);
  void disconnect();
  bool connected() const;
  // True when the last failure was the connection itself (the server gone,
  // the session killed), not a refused statement.
  bool connection_lost() const;

  // Brings the schema to the newest version this program knows, applying
  // the migrations the database lacks in one transaction; nothing when it
  // is there already.  A database at a newer version than the program
  // knows is left alone: false, `*newer` set and `*why` saying so.
  struct SchemaChange {
    int from = 0, to = 0;
    bool newer = false;
  };
  bool create_schema(SchemaChange* change, std::string* why);
  // The schema version in the database; 0 when none was applied.
  bool schema_version(int* version, std::string* why);

  bool shipped_tail(const std::string& station, const std::string& log, ShippedTail* tail, std::string* why);
  // Inserts rows [first, last) in one transaction; rows already stored are
  // left as they are.
  bool insert_events(const std::string& station, const std::vector<EventRow>& rows, std::size_t first,
                     std::size_t last, std::string* why);
  // Replaces the station's employees in one transaction.
  bool replace_employees(const std::string& station, const std::vector<EmployeeRow>& rows, std::string* why);

  PGconn* handle() const { return conn_; }

 private:
  bool fail(std::string* why, const std::string& what);
  PGconn* conn_ = nullptr;
};

}  // namespace central

/*
 * Keeps one libpq connection to the central PostgreSQL database and runs the schema, event and
 * register statements over it. connect() has to succeed first: the statement methods test
 * connected() and otherwise return false with a reason. Writes run between BEGIN and COMMIT, and
 * their failures go through Database::fail, which fills `*why` and rolls back a transaction left
 * open, so the connection can serve the next call. Station data travels as parameters, apart from
 * the SQL text.
 */
#include "sync/database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace central {

namespace {

// libpq may hand back a null result, for instance when the connection breaks. PQresultStatus reads
// null as a fatal error, so the callers test the status alone and need no null check of their own.
struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// libpq ends its messages with a newline; ours are single lines.
std::string one_line(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Line breaks inside the message become blanks too: "no route\nis it up?\n" ends as "no route is
  // it up?".
  for (char& c : s)
    if (c == '\n' || c == '\t') c = ' ';
  return s;
}

// Rows per INSERT statement: a statement takes at most 65535 parameters.
constexpr std::size_t kRowsPerStatement = 5000;
// Parameters of one row besides the station, which all rows share as $1. A full statement thus
// takes 1 + 5000 * 9 = 45001 parameters, under the limit. A new column changes this number, the
// column list and the value array in insert_events together.
constexpr int kEventParams = 9;

const char kEventColumns[] =
    "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time) VALUES ";

// "($1,$2,...),(...)": only placeholders, numbered here.
std::string event_values(std::size_t rows) {
  std::string sql = kEventColumns;
  // $1 is the station, so the rows count from $2: two rows give ($1,$2,...,$10),($1,$11,...,$19).
  // insert_events must push its values in just this order.
  int n = 2;
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",($1" : "($1";
    for (int c = 0; c < kEventParams; ++c) {
      sql += ",$";
      sql += std::to_string(n++);
    }
    sql += ')';
  }
  // A row already stored at the same station, log and offset is left as it is, so sending a batch
  // again adds nothing and is no error.
  sql += " ON CONFLICT (station, log, byte_offset) DO NOTHING";
  return sql;
}

}  // namespace

bool check_conninfo(const std::string& conninfo, std::string* why) {
  if (conninfo.empty()) {
    *why = "empty connection string";
    return false;
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    *why = error ? one_line(error) : "cannot read the connection string";
    // libpq allocated the message, so it is freed with PQfreemem, and only after one_line has
    // copied it.
    PQfreemem(error);
    return false;
  }
  bool has_password = false;
  // The parser lists every keyword libpq knows, with a null value for those the string leaves out.
  // An empty password counts as none.
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::string(o->keyword) == "password" && o->val != nullptr && o->val[0] != '\0') has_password = true;
  PQconninfoFree(options);
  if (has_password) {
    *why = "the connection string holds a password; put it in ~/.pgpass (or PGPASSFILE) instead";
    return false;
  }
  return true;
}

std::string describe_conninfo(const std::string& conninfo) {
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr);
  if (options == nullptr) return "(unreadable connection string)";
  std::string out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    const std::string key = o->keyword;
    // Only the keywords named below are shown, so the result can go into a message: "host=db1
    // password=x connect_timeout=3" gives "host=db1".
    if (o->val == nullptr || o->val[0] == '\0' || key == "password") continue;
    if (key != "host" && key != "hostaddr" && key != "port" && key != "dbname" && key != "user" &&
        key != "service")
      continue;
    if (!out.empty()) out += ' ';
    out += key + "=" + o->val;
  }
  PQconninfoFree(options);
  return out.empty() ? "(libpq defaults)" : out;
}

Database::~Database() { disconnect(); }

bool Database::connect(const std::string& conninfo, std::string* why) {
  disconnect();
  // The setting's own values win over these defaults.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  // With the final argument 1 libpq expands the dbname entry as a whole connection string, and the
  // later of two equal keywords wins. dbname therefore has to come last: a setting with
  // connect_timeout=3 gives 3, not 10.
  const char* values[] = {"10", "kadrun-sync", conninfo.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn_) != CONNECTION_OK) {
    *why = one_line(PQerrorMessage(conn_));
    // PQfinish is due even after a failed attempt. It frees the message as well, which is why
    // `*why` is filled first.
    disconnect();
    return false;
  }
  Result r(PQexec(conn_, "SET client_encoding = 'UTF8'"));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(why, "SET client_encoding");
  return true;
}

void Database::disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

// PQstatus tells what libpq noticed at its last exchange and sends nothing. A server that has gone
// away since shows up only when the next statement fails.
bool Database::connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool Database::connection_lost() const { return !connected(); }

bool Database::fail(std::string* why, const std::string& what) {
  *why = what + ": " + (conn_ ? one_line(PQerrorMessage(conn_)) : "not connected");
  // The message above is taken before the ROLLBACK, which would replace it. Without the ROLLBACK
  // the server would refuse further statements in the failed transaction. The test for an open
  // transaction lets callers use this method before BEGIN too.
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
      PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    Result r(PQexec(conn_, "ROLLBACK"));
  }
  return false;
}

bool Database::create_schema(std::string* why) {
  if (!connected()) return fail(why, "create schema");
  // One transaction: the file is applied whole or not at all.
  Result begin(PQexec(conn_, "BEGIN"));
  if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) return fail(why, "create schema");
  Result r(PQexec(conn_, schema_sql().c_str()));
  // PQexec runs several statements from one string and returns the last result, so a script ending
  // in a SELECT succeeds with PGRES_TUPLES_OK.
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK)
    return fail(why, "create schema");
  Result commit(PQexec(conn_, "COMMIT"));
  if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) return fail(why, "create schema");
  return true;
}

bool Database::schema_version(int* version, std::string* why) {
  if (!connected()) return fail(why, "schema version");
  Result r(PQexec(conn_,
                  "SELECT CASE WHEN to_regclass('kadrun_schema_version') IS NULL THEN 0 "
                  "ELSE (SELECT coalesce(max(version), 0) FROM kadrun_schema_version) END"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(why, "schema version");
  *version = std::atoi(PQgetvalue(r.get(), 0, 0));
  return true;
}

bool Database::shipped_tail(const std::string& station, const std::string& log, ShippedTail* tail,
                            std::string* why) {
  if (!connected()) return fail(why, "read shipped position");
  const char* params[] = {station.c_str(), log.c_str()};
  // The raw bytes come back in binary form: exactly the stored bytes.
  Result r(PQexecParams(conn_,
                        "SELECT byte_offset, raw FROM events WHERE station = $1 AND log = $2 "
                        "ORDER BY byte_offset DESC LIMIT 1",
                        2, nullptr, params, nullptr, nullptr, 1));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(why, "read shipped position");
  *tail = ShippedTail{};
  // No event yet for this log is a success, told apart by the freshly reset `*tail`.
  if (PQntuples(r.get()) == 0) return true;
  const char* off = PQgetvalue(r.get(), 0, 0);  // int8, network byte order
  uint64_t value = 0;
  // The highest byte comes first, so each step moves the value up by 8 bits: the last two bytes
  // 0x01 0x2C give 1 * 256 + 44 = 300. The cast keeps bytes above 127 from being sign-extended.
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(off[i]);
  tail->any = true;
  tail->offset = value;
  // The length comes from libpq, since the raw bytes may contain NUL.
  tail->raw.assign(PQgetvalue(r.get(), 0, 1), static_cast<std::size_t>(PQgetlength(r.get(), 0, 1)));
  return true;
}

bool Database::insert_events(const std::string& station, const std::vector<EventRow>& rows,
                             std::size_t first, std::size_t last, std::string* why) {
  if (!connected()) return fail(why, "insert events");
  // The range is half-open, [first, last); an empty one succeeds without a transaction. The caller
  // keeps `last` within `rows`.
  if (first >= last) return true;
  Result begin(PQexec(conn_, "BEGIN"));
  if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) return fail(why, "insert events");

  std::vector<std::string> numbers;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  // One transaction spans all the statements: 12000 rows go as 5000, 5000 and 2000, and a failure
  // in the third takes back the first two as well.
  for (std::size_t at = first; at < last; at += kRowsPerStatement) {
    const std::size_t count = std::min(kRowsPerStatement, last - at);
    numbers.clear();
    numbers.reserve(count * 4);
    values.assign(1, station.c_str());
    lengths.assign(1, 0);
    formats.assign(1, 0);
    for (std::size_t i = at; i < at + count; ++i) {
      // The numbers of all rows are turned into text before any pointer to them is taken. Taking
      // pointers while the vector still grows could leave them dangling.
      numbers.push_back(std::to_string(rows[i].offset));
      numbers.push_back(std::to_string(rows[i].length));
      numbers.push_back(std::to_string(rows[i].staff));
      numbers.push_back(std::to_string(rows[i].status));
    }
    // `k` is the row's first entry in `numbers`, four per row in the order offset, length, staff,
    // status: the third row of the statement starts at 8.
    for (std::size_t i = at, k = 0; i < at + count; ++i, k += 4) {
      const EventRow& row = rows[i];
      const char* v[kEventParams] = {row.log.c_str(),     numbers[k].c_str(),  numbers[k + 1].c_str(),
                                     row.raw.data(),      numbers[k + 2].c_str(), row.name.c_str(),
                                     row.bay.c_str(),     numbers[k + 3].c_str(), row.local_time.c_str()};
      for (int c = 0; c < kEventParams; ++c) {
        values.push_back(v[c]);
        const bool binary = c == 3;  // raw: bytea, sent as its bytes
        // libpq reads a text parameter up to its NUL and ignores its length; a binary one needs
        // its true length.
        lengths.push_back(binary ? static_cast<int>(row.raw.size()) : 0);
        formats.push_back(binary ? 1 : 0);
      }
    }
    const std::string sql = event_values(count);
    Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          lengths.data(), formats.data(), 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(why, "insert events");
  }
  Result commit(PQexec(conn_, "COMMIT"));
  if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) return fail(why, "insert events");
  return true;
}

bool Database::replace_employees(const std::string& station, const std::vector<EmployeeRow>& rows,
                                 std::string* why) {
  if (!connected()) return fail(why, "replace employees");
  Result begin(PQexec(conn_, "BEGIN"));
  if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) return fail(why, "replace employees");
  {
    // Old rows go and new ones come in one transaction, so other sessions see the former register
    // or the new one, not a mixture. Empty `rows` leaves the station with no employees.
    const char* params[] = {station.c_str()};
    Result r(PQexecParams(conn_, "DELETE FROM employees WHERE station = $1", 1, nullptr, params, nullptr,
                          nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(why, "replace employees");
  }
  for (const EmployeeRow& row : rows) {
    const std::string position = std::to_string(row.position);
    const char* params[] = {station.c_str(), position.c_str(), row.staff_no.c_str(), row.name.c_str()};
    Result r(PQexecParams(conn_,
                          "INSERT INTO employees (station, position, staff_no, name) VALUES ($1, $2, $3, $4)",
                          4, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(why, "replace employees");
  }
  Result commit(PQexec(conn_, "COMMIT"));
  if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) return fail(why, "replace employees");
  return true;
}

}  // namespace central

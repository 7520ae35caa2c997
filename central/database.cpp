#include "central/database.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "central/migrations.h"

namespace central {

void ResultCloser::operator()(PGresult* r) const { PQclear(r); }

std::string one_line(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    const bool blank = *p == '\n' || *p == '\t' || *p == ' ';
    if (!blank) s += *p;
    else if (!s.empty() && s.back() != ' ') s += ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

namespace {

// A batch goes in as one statement whose columns are arrays: the statement
// stays the same whatever the batch's size, so the server plans it in no
// time, and every value is still a parameter.
const char kInsertEvents[] =
    "INSERT INTO events (station, log, byte_offset, length, raw, staff_no, name, bay, status, local_time) "
    "SELECT $1, l, o, n, r, s, nm, b, st, t FROM unnest($2::text[], $3::bigint[], $4::integer[], $5::bytea[], "
    "$6::integer[], $7::text[], $8::text[], $9::integer[], $10::timestamp[]) AS u(l, o, n, r, s, nm, b, st, t) "
    "ON CONFLICT (station, log, byte_offset) DO NOTHING";
constexpr int kEventArrays = 9;

// One element of an array literal: quoted, with quote and backslash escaped.
void append_element(std::string& array, std::string_view text) {
  array += array.size() > 1 ? ",\"" : "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') array += '\\';
    array += c;
  }
  array += '"';
}

void append_bytes_element(std::string& array, std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  array += array.size() > 1 ? ",\"\\\\x" : "\"\\\\x";
  for (unsigned char c : bytes) {
    array += kHex[c >> 4];
    array += kHex[c & 15];
  }
  array += '"';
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
    PQfreemem(error);
    return false;
  }
  bool has_password = false;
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
  // The encoding goes with the start-up packet, not a SET, so a pooler in
  // transaction mode (PgBouncer) passes it on.
  // Over TCP, a server that stops answering (a cut cable, not a refusal)
  // ends the session within a minute instead of the system's default of
  // many, so the forwarder goes on to its retries.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {"10", "20", "5", "3", "60000", "kadrun-sync", conninfo.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (PQstatus(conn_) != CONNECTION_OK) {
    *why = one_line(PQerrorMessage(conn_));
    disconnect();
    return false;
  }
  return true;
}

void Database::disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

bool Database::connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool Database::connection_lost() const { return !connected(); }

bool Database::fail(std::string* why, const std::string& what) {
  *why = what + ": " + (conn_ ? one_line(PQerrorMessage(conn_)) : "not connected");
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
      PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    Result r(PQexec(conn_, "ROLLBACK"));
  }
  return false;
}

namespace {

// Every run of the migrations holds this lock, so two runs at once take
// turns instead of failing on each other's half-made objects.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4711020001)";

// The schema's version: 0 when there is no version table yet.  The table
// is looked up first, as a query naming a missing table fails to plan.
bool read_version(PGconn* conn, int* version) {
  Result exists(PQexec(conn, "SELECT to_regclass('kadrun_schema_version') IS NOT NULL"));
  if (PQresultStatus(exists.get()) != PGRES_TUPLES_OK) return false;
  *version = 0;
  if (std::string(PQgetvalue(exists.get(), 0, 0)) != "t") return true;
  Result r(PQexec(conn, "SELECT coalesce(max(version), 0) FROM kadrun_schema_version"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return false;
  *version = std::atoi(PQgetvalue(r.get(), 0, 0));
  return true;
}

bool command_ok(const Result& r) {
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

}  // namespace

bool Database::create_schema(SchemaChange* change, std::string* why) {
  *change = SchemaChange{};
  if (!connected()) return fail(why, "create schema");
  // One transaction: every missing migration is applied, or none.
  if (!command_ok(Result(PQexec(conn_, "BEGIN")))) return fail(why, "create schema");
  // "does not exist, skipping" notices of a first run say nothing useful.
  if (!command_ok(Result(PQexec(conn_, "SET LOCAL client_min_messages = warning"))) ||
      !command_ok(Result(PQexec(conn_, kMigrationLock))))
    return fail(why, "create schema");
  if (!read_version(conn_, &change->from)) return fail(why, "create schema");
  change->to = change->from;
  const int known = known_schema_version();
  if (change->from > known) {
    change->newer = true;
    Result rollback(PQexec(conn_, "ROLLBACK"));
    *why = "the database is at version " + std::to_string(change->from) + "; this program knows up to " +
           std::to_string(known);
    return false;
  }
  for (const Migration& m : migrations()) {
    if (m.version <= change->from) continue;
    const std::string sql(m.sql);
    if (!command_ok(Result(PQexec(conn_, sql.c_str()))))
      return fail(why, "migration " + std::to_string(m.version) + " (" + std::string(m.name) + ")");
    const std::string number = std::to_string(m.version);
    const char* params[] = {number.c_str()};
    if (!command_ok(Result(PQexecParams(conn_,
                                        "INSERT INTO kadrun_schema_version (version) VALUES ($1::integer) "
                                        "ON CONFLICT DO NOTHING",
                                        1, nullptr, params, nullptr, nullptr, 0))))
      return fail(why, "create schema");
    change->to = m.version;
  }
  if (!command_ok(Result(PQexec(conn_, "COMMIT")))) return fail(why, "create schema");
  return true;
}

bool Database::schema_version(int* version, std::string* why) {
  if (!connected()) return fail(why, "schema version");
  if (!read_version(conn_, version)) return fail(why, "schema version");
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
  if (PQntuples(r.get()) == 0) return true;
  const char* off = PQgetvalue(r.get(), 0, 0);  // int8, network byte order
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(off[i]);
  tail->any = true;
  tail->offset = value;
  tail->raw.assign(PQgetvalue(r.get(), 0, 1), static_cast<std::size_t>(PQgetlength(r.get(), 0, 1)));
  return true;
}

bool Database::insert_events(const std::string& station, const std::vector<EventRow>& rows,
                             std::size_t first, std::size_t last, std::string* why) {
  if (!connected()) return fail(why, "insert events");
  if (first >= last) return true;
  Result begin(PQexec(conn_, "BEGIN"));
  if (PQresultStatus(begin.get()) != PGRES_COMMAND_OK) return fail(why, "insert events");

  std::string arrays[kEventArrays];
  for (std::string& a : arrays) a = "{";
  for (std::size_t i = first; i < last; ++i) {
    const EventRow& row = rows[i];
    append_element(arrays[0], row.log);
    append_element(arrays[1], std::to_string(row.offset));
    append_element(arrays[2], std::to_string(row.length));
    append_bytes_element(arrays[3], row.raw);
    append_element(arrays[4], std::to_string(row.staff));
    append_element(arrays[5], row.name);
    append_element(arrays[6], row.bay);
    append_element(arrays[7], std::to_string(row.status));
    append_element(arrays[8], row.local_time);
  }
  const char* values[1 + kEventArrays] = {station.c_str()};
  for (int c = 0; c < kEventArrays; ++c) {
    arrays[c] += '}';
    values[1 + c] = arrays[c].c_str();
  }
  Result r(PQexecParams(conn_, kInsertEvents, 1 + kEventArrays, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(why, "insert events");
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
    const char* params[] = {station.c_str()};
    Result r(PQexecParams(conn_, "DELETE FROM employees WHERE station = $1", 1, nullptr, params, nullptr,
                          nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(why, "replace employees");
  }
  // The whole register in one statement, as arrays.
  std::string positions = "{", numbers = "{", names = "{";
  for (const EmployeeRow& row : rows) {
    append_element(positions, std::to_string(row.position));
    append_element(numbers, row.staff_no);
    append_element(names, row.name);
  }
  positions += '}';
  numbers += '}';
  names += '}';
  {
    const char* params[] = {station.c_str(), positions.c_str(), numbers.c_str(), names.c_str()};
    Result r(PQexecParams(conn_,
                          "INSERT INTO employees (station, position, staff_no, name) "
                          "SELECT $1, p, s, n FROM unnest($2::integer[], $3::text[], $4::text[]) AS u(p, s, n)",
                          4, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(why, "replace employees");
  }
  Result commit(PQexec(conn_, "COMMIT"));
  if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) return fail(why, "replace employees");
  return true;
}

}  // namespace central

#include "central/database.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "central/migrations.h"

namespace central {

void Result::Closer::operator()(PGresult* r) const { PQclear(r); }

bool Result::ok() const {
  if (!r_) return false;
  const auto s = PQresultStatus(r_.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}
int Result::count() const { return r_ ? PQntuples(r_.get()) : 0; }
std::string Result::at(int row, int col) const { return PQgetvalue(r_.get(), row, col); }
bool Result::is_null(int row, int col) const { return PQgetisnull(r_.get(), row, col) == 1; }
std::string Result::error() const {
  if (!r_) return "no connection to the database";
  return one_line(PQresultErrorMessage(r_.get()));
}
std::string Result::message() const {
  if (!r_) return "no connection to the database";
  const char* text = PQresultErrorField(r_.get(), PG_DIAG_MESSAGE_PRIMARY);
  return one_line(text ? text : PQresultErrorMessage(r_.get()));
}
std::string Result::sqlstate() const {
  if (!r_) return "08000";
  const char* code = PQresultErrorField(r_.get(), PG_DIAG_SQLSTATE);
  return code ? code : "";
}

std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : item) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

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
  std::string secret;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    const std::string key = o->keyword;
    if ((key == "password" || key == "sslpassword") && o->val != nullptr && o->val[0] != '\0') secret = key;
  }
  PQconninfoFree(options);
  if (secret == "password") {
    *why = "the connection string holds a password; put it in ~/.pgpass (or PGPASSFILE) instead";
    return false;
  }
  if (!secret.empty()) {
    *why = "the connection string holds the key's password (sslpassword); use a key without one, readable "
           "only by the user the forwarder runs as";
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


namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The server's own limits on a forwarder's session, sent with the start-up
// packet; a setting's own `options` replaces them.  A lock held by another
// session is waited for 5 s, a statement runs at most a minute, and a
// transaction this program leaves open (it never does on purpose) ends.
// No statement is compiled (JIT): each reads by index, and compiling one
// costs far more than it saves (the web's presence over a thousand
// stations: 850 ms of compiling for a 400 ms read).
constexpr const char* kSessionLimits =
    "-c lock_timeout=5000 -c statement_timeout=60000 -c idle_in_transaction_session_timeout=60000 -c jit=off";
// The client's own bound on a statement: a little past the server's, for a
// server that is stuck without dropping the connection.
constexpr int64_t kStatementWaitMs = 75000;
constexpr int64_t kDefaultConnectMs = 10000;

// libpq refuses some settings before it reaches any server, with text
// only: a missing service definition or file, a bad option.  Those are the
// settings' fault, and no retry mends them.
bool is_settings_message(const std::string& text) {
  return text.find("definition of service") != std::string::npos ||
         text.find("service file") != std::string::npos || text.find("invalid ") != std::string::npos;
}

bool command_ok(const Result& r) {
  return r && (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK);
}

uint64_t be_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t be_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::string binary_value(PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
}

std::string int_array(const std::vector<int>& values) {
  std::string out = "{";
  for (int v : values) out += (out.size() > 1 ? "," : "") + std::to_string(v);
  return out + "}";
}

// The schema's version: 0 when there is no version table yet.  The table
// is looked up first, as a query naming a missing table fails to plan.
constexpr const char* kVersionTableExists = "SELECT to_regclass('kadrun_schema_version') IS NOT NULL";
constexpr const char* kVersionQuery = "SELECT coalesce(max(version), 0) FROM kadrun_schema_version";
// Every run of the migrations holds this lock, so two runs at once take
// turns instead of failing on each other's half-made objects.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4711020001)";

}  // namespace

Database::~Database() { disconnect(); }

void Database::set_notice_handler(std::function<void(const std::string&)> handler) { notice_ = std::move(handler); }

bool Database::connect(const std::string& conninfo, std::string* why, const char* application) {
  disconnect();
  failure_ = Failure::none;
  // The setting's own values win over these defaults (they come first).
  // The encoding goes with the start-up packet, not a SET, so a pooler in
  // transaction mode (PgBouncer) passes it on.
  // Over TCP, a server that stops answering (a cut cable, not a refusal)
  // ends the session within a minute instead of the system's default of
  // many, so the forwarder goes on to its retries.
  const char* keys[] = {"keepalives",       "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "tcp_user_timeout", "application_name", "options", "dbname", "client_encoding", nullptr};
  const char* values[] = {"1", "20", "5", "3", "60000", application, kSessionLimits, conninfo.c_str(), "UTF8",
                          nullptr};
  conn_ = PQconnectStartParams(keys, values, 1);
  if (conn_ == nullptr) return fail(why, "connect", Failure::connection);
  PQsetNoticeProcessor(
      conn_,
      [](void* self, const char* text) {
        auto* db = static_cast<Database*>(self);
        if (db->notice_) db->notice_(one_line(text));
      },
      this);
  if (PQstatus(conn_) == CONNECTION_BAD) {
    const std::string text = one_line(PQerrorMessage(conn_));
    *why = text;
    failure_ = is_settings_message(text) ? Failure::settings : Failure::connection;
    disconnect();
    return false;
  }
  // libpq's own connect_timeout does not hold for a connection polled by
  // the caller: the same bound, the setting's when it gives one, is kept
  // here, with the stop descriptor watched meanwhile.
  int64_t limit_ms = kDefaultConnectMs;
  if (PQconninfoOption* options = PQconninfo(conn_)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr && std::atoi(o->val) > 0)
        limit_ms = std::max(2, std::atoi(o->val)) * int64_t{1000};
    PQconninfoFree(options);
  }
  const int64_t deadline = now_ms() + limit_ms;
  for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) {
      *why = one_line(PQerrorMessage(conn_));
      failure_ = is_settings_message(*why) ? Failure::settings : Failure::connection;
      disconnect();
      return false;
    }
    if (!wait_socket(state == PGRES_POLLING_WRITING, deadline, why)) {
      if (failure_ != Failure::stopped) *why = "no answer within " + std::to_string(limit_ms / 1000) + " s";
      disconnect();
      return false;
    }
    state = PQconnectPoll(conn_);
  }
  return true;
}

void Database::disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();  // a new connection holds none of them
  prepared_names_ = 0;
}

bool Database::connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

bool Database::in_transaction() const { return connected() && PQtransactionStatus(conn_) != PQTRANS_IDLE; }

bool Database::wait_socket(bool for_write, int64_t deadline_ms, std::string* why) {
  for (;;) {
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) {
      failure_ = Failure::connection;
      *why = "no answer in time";
      return false;
    }
    pollfd fds[2] = {{PQsocket(conn_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) {
      failure_ = Failure::connection;
      *why = std::strerror(errno);
      return false;
    }
    if (stop_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      failure_ = Failure::stopped;
      *why = "stopped";
      return false;
    }
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

bool Database::fail(std::string* why, const std::string& what, Failure kind) {
  failure_ = kind;
  *why = what + ": " + (conn_ ? one_line(PQerrorMessage(conn_)) : "not connected");
  if (conn_ != nullptr && PQstatus(conn_) != CONNECTION_OK) failure_ = Failure::connection;
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    Result r(PQexec(conn_, "ROLLBACK"));
  }
  return false;
}

namespace {

// Past this many a connection prepares no more: the statements a server
// sends often are a few dozen; any others are run unprepared.
constexpr std::size_t kMostPrepared = 100;

// SQLSTATEs of a prepared statement the server cannot run as prepared:
// none of that name, or its plan's result changed with the schema.
bool prepared_is_gone(const Result& r) {
  const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
  return state != nullptr && (std::strcmp(state, "26000") == 0 || std::strcmp(state, "0A000") == 0);
}

}  // namespace

Result Database::run_prepared(const char* sql, const std::vector<const char*>& params, bool binary_results) {
  if (!connected()) return Result();
  const int n = static_cast<int>(params.size());
  auto found = prepared_.find(std::string_view(sql));
  if (found == prepared_.end() && prepared_.size() >= kMostPrepared)
    return Result(PQexecParams(conn_, sql, n, nullptr, params.data(), nullptr, nullptr, binary_results ? 1 : 0));
  for (int attempt = 0;; ++attempt) {
    if (found == prepared_.end()) {
      const std::string name = "kadrun_" + std::to_string(prepared_names_++);
      Result made(PQprepare(conn_, name.c_str(), sql, n, nullptr));
      if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) return made;
      found = prepared_.emplace(sql, name).first;
    }
    Result r(PQexecPrepared(conn_, found->second.c_str(), n, params.data(), nullptr, nullptr, binary_results ? 1 : 0));
    if (attempt > 0 || !prepared_is_gone(r) || PQtransactionStatus(conn_) != PQTRANS_IDLE) return r;
    // Prepared again under a new name; the old one is let go if it is still there.
    Result(PQexec(conn_, ("DEALLOCATE " + found->second).c_str()));
    prepared_.erase(found);
    found = prepared_.end();
  }
}

bool Database::exec(const std::string& what, const char* sql, const std::vector<const char*>& params,
                    Result* result, std::string* why, bool binary_results) {
  result->reset();
  if (!connected()) return fail(why, what, Failure::connection);
  const int sent = params.empty() && !binary_results
                       ? PQsendQuery(conn_, sql)
                       : PQsendQueryParams(conn_, sql, static_cast<int>(params.size()), nullptr, params.data(),
                                           nullptr, nullptr, binary_results ? 1 : 0);
  if (!sent) return fail(why, what, Failure::connection);
  const int64_t deadline = now_ms() + kStatementWaitMs;
  while (PQisBusy(conn_)) {
    if (!wait_socket(false, deadline, why)) {
      const std::string reason = *why;
      if (PGcancel* cancel = PQgetCancel(conn_)) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
      disconnect();
      *why = what + ": " + (failure_ == Failure::stopped ? reason : "the server gave no answer in time");
      return false;
    }
    if (!PQconsumeInput(conn_)) return fail(why, what, Failure::connection);
  }
  // A text of several statements gives a result for each: the first error
  // counts, else the last result.
  Result error;
  while (PGresult* r = PQgetResult(conn_)) {
    Result one(r);
    if (!command_ok(one)) {
      if (!error) error = std::move(one);
    } else {
      *result = std::move(one);
    }
  }
  if (error) {
    *why = what + ": " + one_line(PQresultErrorMessage(error.get()));
    failure_ = PQstatus(conn_) == CONNECTION_OK ? Failure::statement : Failure::connection;
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      Result r(PQexec(conn_, "ROLLBACK"));
    }
    return false;
  }
  if (!*result) return fail(why, what, Failure::connection);
  return true;
}

bool Database::schema_version(int* version, std::string* why) {
  Result r;
  if (!exec("schema version", kVersionTableExists, {}, &r, why)) return false;
  *version = 0;
  if (std::string(PQgetvalue(r.get(), 0, 0)) != "t") return true;
  if (!exec("schema version", kVersionQuery, {}, &r, why)) return false;
  *version = std::atoi(PQgetvalue(r.get(), 0, 0));
  return true;
}

bool Database::schema_at_least(int needed, const std::string& program, int* version, std::string* why) {
  if (!schema_version(version, why)) return false;
  if (*version >= needed) return true;
  *why = *version == 0 ? "no kadrun schema there (" + program + " --create-schema)"
                       : "the database is at version " + std::to_string(*version) + "; this program needs version " +
                             std::to_string(needed) + " (" + program + " --create-schema, as the database's owner)";
  return false;
}

bool Database::create_schema(SchemaChange* change, std::string* why, int up_to) {
  *change = SchemaChange{};
  // One transaction: every missing migration is applied, or none.
  // "does not exist, skipping" notices of a first run say nothing useful.
  if (!exec("create schema", "BEGIN", why) ||
      !exec("create schema", "SET LOCAL client_min_messages = warning", why) ||
      !exec("create schema", kMigrationLock, why) || !schema_version(&change->from, why))
    return false;
  change->to = change->from;
  const int known = known_schema_version();
  if (change->from > known) {
    change->newer = true;
    std::string ignored;
    exec("create schema", "ROLLBACK", &ignored);
    failure_ = Failure::settings;
    *why = "the database is at version " + std::to_string(change->from) + "; this program knows up to " +
           std::to_string(known);
    return false;
  }
  for (const Migration& m : migrations()) {
    if (m.version <= change->from || (up_to > 0 && m.version > up_to)) continue;
    const std::string sql(m.sql);
    const std::string number = std::to_string(m.version);
    Result r;
    if (!exec("migration " + number + " (" + std::string(m.name) + ")", sql.c_str(), why) ||
        !exec("create schema",
              "INSERT INTO kadrun_schema_version (version) VALUES ($1::integer) ON CONFLICT DO NOTHING",
              {number.c_str()}, &r, why))
      return false;
    change->to = m.version;
  }
  // The months of the next two years get their partitions, each run.
  Result months;
  if (change->to >= 2 &&
      !exec("create schema", "SELECT kadrun_add_partitions(now()::date, (now() + interval '2 years')::date)", {},
            &months, why))
    return false;
  return exec("create schema", "COMMIT", why);
}

bool Database::station_hello(const std::string& station, const StationProfile& profile, StationHello* hello,
                             std::string* why) {
  const std::string in = int_array(profile.status_in), out = int_array(profile.status_out);
  const std::string shift = std::to_string(profile.max_shift_hours), repeat = std::to_string(profile.repeat_seconds);
  Result r;
  if (!exec("greet the database",
            "SELECT taken, coalesce(previous_directory, ''), coalesce(to_char(previous_contact, "
            "'YYYY-MM-DD HH24:MI:SS TZH:TZM'), '') FROM kadrun_station_hello($1, $2, $3, nullif($4, ''), $5, $6, "
            "$7, $8)",
            {station.c_str(), profile.directory.c_str(), profile.version.c_str(), profile.time_zone.c_str(),
             in.c_str(), out.c_str(), shift.c_str(), repeat.c_str()},
            &r, why))
    return false;
  hello->taken = std::string(PQgetvalue(r.get(), 0, 0)) == "t";
  hello->previous_directory = PQgetvalue(r.get(), 0, 1);
  hello->previous_contact = PQgetvalue(r.get(), 0, 2);
  if (hello->taken || !profile.pay_settings) return true;
  const std::string day = std::to_string(profile.overtime_day_minutes),
                    week = std::to_string(profile.overtime_week_minutes),
                    after = std::to_string(profile.break_after_minutes), pause = std::to_string(profile.break_minutes);
  Result pay;
  return exec("ship the payroll settings", "SELECT kadrun_station_pay_settings($1, $2, $3, $4, $5)",
              {station.c_str(), day.c_str(), week.c_str(), after.c_str(), pause.c_str()}, &pay, why);
}

bool Database::log_positions(const std::string& station, std::map<std::string, LogPosition>* logs,
                             std::string* why) {
  Result r;
  // Binary results: the bytes exactly as stored, numbers in network order.
  if (!exec("read shipped positions",
            "SELECT log, generation, shipped_to, coalesce(digest, ''::bytea), last_offset IS NOT NULL, "
            "coalesce(last_offset, 0), coalesce(last_raw, ''::bytea), refused FROM kadrun_log_positions($1)",
            {station.c_str()}, &r, why, true))
    return false;
  logs->clear();
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    LogPosition p;
    p.generation = static_cast<int>(be_u32(PQgetvalue(r.get(), i, 1)));
    p.shipped_to = be_u64(PQgetvalue(r.get(), i, 2));
    p.digest = binary_value(r.get(), i, 3);
    p.has_last = PQgetvalue(r.get(), i, 4)[0] != 0;
    p.last_offset = be_u64(PQgetvalue(r.get(), i, 5));
    p.last_raw = binary_value(r.get(), i, 6);
    p.refused = PQgetvalue(r.get(), i, 7)[0] != 0;
    (*logs)[binary_value(r.get(), i, 0)] = std::move(p);
  }
  return true;
}

bool Database::ship_events(const std::string& station, const std::vector<EventRow>& rows, std::size_t first,
                           std::size_t last, const std::vector<LogReach>& reaches, std::string* why) {
  constexpr int kEventArrays = 9, kReachArrays = 4;
  std::string arrays[kEventArrays + kReachArrays];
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
  for (const LogReach& reach : reaches) {
    append_element(arrays[9], reach.log);
    append_element(arrays[10], std::to_string(reach.generation));
    append_element(arrays[11], std::to_string(reach.end));
    append_bytes_element(arrays[12], reach.digest);
  }
  std::vector<const char*> values = {station.c_str()};
  for (std::string& a : arrays) {
    a += '}';
    values.push_back(a.c_str());
  }
  // One statement, whatever the batch's size: the server plans it in no
  // time, every value is still a parameter, and the records and the
  // positions they reach go in together.
  Result r;
  return exec("insert events",
              "SELECT kadrun_ship_events($1, $2::text[], $3::bigint[], $4::integer[], $5::bytea[], $6::integer[], "
              "$7::text[], $8::text[], $9::integer[], $10::timestamp[], $11::text[], $12::integer[], $13::bigint[], "
              "$14::bytea[])",
              values, &r, why);
}

bool Database::replace_employees(const std::string& station, const std::vector<EmployeeRow>& rows,
                                 std::string* why) {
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
  Result r;
  return exec("replace employees", "SELECT kadrun_replace_register($1, $2::integer[], $3::text[], $4::text[])",
              {station.c_str(), positions.c_str(), numbers.c_str(), names.c_str()}, &r, why);
}

bool Database::refuse_log(const std::string& station, const std::string& log, const std::string& reason,
                          std::string* why) {
  Result r;
  return exec("record a refused log", "SELECT kadrun_refuse_log($1, $2, $3)",
              {station.c_str(), log.c_str(), reason.c_str()}, &r, why);
}

bool Database::log_records(const std::string& station, const std::string& log, std::vector<std::string>* raws,
                           std::string* why) {
  Result r;
  if (!exec("read the log's stored records", "SELECT r FROM kadrun_log_records($1, $2) AS r",
            {station.c_str(), log.c_str()}, &r, why, true))
    return false;
  raws->clear();
  for (int i = 0; i < PQntuples(r.get()); ++i) raws->push_back(binary_value(r.get(), i, 0));
  return true;
}

bool Database::readmit_log(const std::string& station, const std::string& log, uint64_t found_again,
                           uint64_t shipped_new, int* generation, std::string* why) {
  const std::string found = std::to_string(found_again), fresh = std::to_string(shipped_new);
  Result r;
  if (!exec("re-admit the log", "SELECT kadrun_readmit_log($1, $2, $3, $4)",
            {station.c_str(), log.c_str(), found.c_str(), fresh.c_str()}, &r, why))
    return false;
  *generation = std::atoi(PQgetvalue(r.get(), 0, 0));
  return true;
}

bool Database::add_station(const std::string& station, const std::string& role, const std::string& password,
                           std::string* why) {
  if (!connected()) return fail(why, "add the station", Failure::connection);
  // The server is given the password's SCRAM verifier, never the password.
  char* verifier = PQencryptPasswordConn(conn_, password.c_str(), role.c_str(), nullptr);
  if (verifier == nullptr) return fail(why, "add the station", Failure::statement);
  const std::string hash = verifier;
  PQfreemem(verifier);
  Result r;
  return exec("add the station", "SELECT kadrun_add_station($1, $2, $3)",
              {station.c_str(), role.c_str(), hash.c_str()}, &r, why);
}

}  // namespace central

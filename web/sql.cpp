/*
 * Runs statements on libpq connections and lends those connections to threads. Pool counts leases
 * in out_ and keeps at most size_ out: take reserves a slot, then reuses an idle connection or
 * opens one, and the Lease's destructor returns it through give_back. When the slots are taken,
 * takers queue in waiting_, and pass_on moves a freed slot to the first of them under lock_.
 */
#include "web/sql.h"

#include <libpq-fe.h>

#include "central/migrations.h"

namespace web {

Rows run(central::Database& db, const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!db.connected()) return Rows();
  return Rows(PQexecParams(db.handle(), sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0));
}

Rows run_prepared(central::Database& db, const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  return db.run_prepared(sql, values);
}

Rows run_script(central::Database& db, const std::string& sql) {
  if (!db.connected()) return Rows();
  return Rows(PQexec(db.handle(), sql.c_str()));
}

// {1,"a,b"} gives 1 and a,b. {} gives no items while {""} gives one empty item, which is why any
// is kept beside item.
std::vector<std::string> parse_array(const std::string& literal) {
  std::vector<std::string> out;
  if (literal.size() < 2 || literal.front() != '{') return out;
  std::string item;
  bool quoted = false, any = false;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (quoted) {
      if (c == '\\' && i + 2 < literal.size()) item += literal[++i];
      else if (c == '"') quoted = false;
      else item += c;
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
      any = true;
    }
  }
  if (any || !item.empty()) out.push_back(item);
  return out;
}

// A moved-from lease has a null db_, so a connection goes back once.
Pool::Lease::~Lease() {
  if (pool_ != nullptr && db_ != nullptr) pool_->give_back(std::move(db_));
}

Pool::Lease Pool::take(std::string* why, bool wait) {
  std::unique_lock<std::mutex> hold(lock_);
  if (waiting_.empty() && out_ < size_) {
    ++out_;
  } else {
    if (!wait) return Lease(nullptr, nullptr);
    Waiting me;
    waiting_.push_back(&me);
    me.turn.wait(hold, [&] { return me.served; });  // pass_on counted the connection as out
  }
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    if (db->connected() && PQstatus(db->handle()) == CONNECTION_OK) return Lease(this, std::move(db));
  }
  // Connecting can be slow, so it runs without the lock; the slot is already counted in out_, so
  // the limit still holds.
  hold.unlock();
  // A new connection is checked for the schema the pages read, so that an
  // upgraded program on a database not yet brought up says what to run
  // instead of failing page by page on a missing function.
  auto db = std::make_unique<central::Database>();
  int version = 0;
  if (!db->connect(conninfo_, why, "kadrun-web") ||
      !db->schema_at_least(central::known_schema_version(), "kadrun web", &version, why)) {
    hold.lock();
    --out_;
    pass_on();
    return Lease(nullptr, nullptr);
  }
  return Lease(this, std::move(db));
}

void Pool::give_back(std::unique_ptr<central::Database> db) {
  std::lock_guard<std::mutex> hold(lock_);
  --out_;
  // A connection left inside a transaction, or broken, is not handed out again.
  if (db->connected() && PQstatus(db->handle()) == CONNECTION_OK &&
      PQtransactionStatus(db->handle()) == PQTRANS_IDLE)
    idle_.push_back(std::move(db));
  // Comes after the push, so that the woken taker can find the connection in idle_; if it was
  // dropped, the taker opens a new one.
  pass_on();
}

std::size_t Pool::waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return waiting_.size();
}

void Pool::pass_on() {
  if (waiting_.empty() || out_ >= size_) return;
  ++out_;
  Waiting* next = waiting_.front();
  waiting_.pop_front();
  next->served = true;
  // Notified with lock_ held: next lives on the taker's stack and may be gone once that thread
  // runs on.
  next->turn.notify_one();
}

}  // namespace web

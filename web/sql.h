// Statements with parameters on a libpq connection, and a small pool of
// connections shared by the server's threads.  No outside text is ever
// part of SQL: every value travels as a parameter.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "central/database.h"

namespace web {

using Param = std::optional<std::string>;  // nullopt: SQL NULL

// The rows of a statement: the central database's one result class.
using Rows = central::Result;

// Runs one statement; a broken connection gives rows that are not ok().
Rows run(central::Database& db, const char* sql, const std::vector<Param>& params = {});

// The same for a statement sent at every request: prepared once per
// connection, so that the server need not plan it every time.
Rows run_prepared(central::Database& db, const char* sql, const std::vector<Param>& params = {});

// Runs a script of several statements that takes no parameters.
Rows run_script(central::Database& db, const std::string& sql);

using central::text_array;
// Reads a PostgreSQL array of integers or texts as given by the server.
std::vector<std::string> parse_array(const std::string& literal);

class Pool {
 public:
  Pool(std::string conninfo, std::size_t size) : conninfo_(std::move(conninfo)), size_(size) {}
  // A connection for the time the lease lives; none (and `*why`) when the
  // database cannot be reached.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<central::Database> db) : pool_(pool), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    ~Lease();
    explicit operator bool() const { return db_ != nullptr; }
    central::Database& operator*() { return *db_; }

   private:
    Pool* pool_;
    std::unique_ptr<central::Database> db_;
  };
  // `wait` false: none (and `*why` untouched) when every connection is
  // out, rather than waiting for one.
  Lease take(std::string* why, bool wait = true);
  // Takers waiting for a connection now.
  std::size_t waiting();
  const std::string& conninfo() const { return conninfo_; }

 private:
  void give_back(std::unique_ptr<central::Database> db);
  // With `lock_` held: hands a connection that is free to the first taker
  // waiting, if any.
  void pass_on();
  std::string conninfo_;
  std::size_t size_;
  std::size_t out_ = 0;  // connections in use or handed to a waiting taker
  std::vector<std::unique_ptr<central::Database>> idle_;
  std::mutex lock_;
  // Takers waiting for a connection, served in the order they came, each
  // woken alone: a page that waited is not passed by later ones.
  struct Waiting {
    std::condition_variable turn;
    bool served = false;
  };
  std::deque<Waiting*> waiting_;
};

}  // namespace web

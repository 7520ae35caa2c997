// The start both database benchmarks share: a scratch PostgreSQL server
// with the current schema, and SIGINT blocked when the run is to be held
// open for a look afterwards.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>

#include "central/database.h"
#include "support/postgres/pg_server.h"

namespace bench_db {

// Blocked before any thread starts, so that a held run waits for SIGINT
// with sigwait() alone.
inline sigset_t block_sigint_if(bool hold) {
  sigset_t wait_for;
  sigemptyset(&wait_for);
  sigaddset(&wait_for, SIGINT);
  if (hold) sigprocmask(SIG_BLOCK, &wait_for, nullptr);
  return wait_for;
}

// Database `name` on the started server `pg`, at the current schema
// version, connected as `db`; false with the reason said as `program`.
inline bool scratch_database(pgtest::Server& pg, const char* name, const char* program, central::Database* db) {
  if (!pg.ok()) {
    std::fprintf(stderr, "%s: %s\n", program, pg.failure().c_str());
    return false;
  }
  pg.create_database(name);
  central::Database::SchemaChange change;
  std::string why;
  if (!db->connect(pg.conninfo(name), &why) || !db->create_schema(&change, &why)) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    return false;
  }
  return true;
}

}  // namespace bench_db

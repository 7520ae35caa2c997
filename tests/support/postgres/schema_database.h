// A scratch database on a test server that holds the current central
// schema, with its owner connected to it: the start of every test that
// reads or writes the central database rather than testing its schema.
#pragma once

#include <string>

#include "central/database.h"
#include "support/postgres/pg_server.h"

namespace pgtest {

// The database's name in `*db`; false and `*why` when it cannot be made.
inline bool schema_database(Server& server, const std::string& name, std::string* db, central::Database* owner,
                            std::string* why) {
  if (!server.ok()) {
    *why = server.failure();
    return false;
  }
  *db = server.create_database(name);
  central::Database::SchemaChange change;
  return owner->connect(server.conninfo(*db), why) && owner->create_schema(&change, why);
}

}  // namespace pgtest

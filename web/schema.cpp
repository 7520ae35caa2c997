/*
 * Brings the central tables up to date, then runs the web's own script in one transaction; a
 * failure of either ends it.
 */
#include "web/schema.h"

#include "web/sql.h"

namespace web {

extern const char kWebSchema[];

bool create_schema(central::Database& db, std::string* why) {
  central::Database::SchemaChange change;
  if (!db.create_schema(&change, why)) return false;
  const Rows r = run_script(db, std::string("BEGIN;\n") + kWebSchema + "\nCOMMIT;");
  if (!r.ok()) {
    *why = "create schema: " + r.error();
    return false;
  }
  return true;
}

}  // namespace web

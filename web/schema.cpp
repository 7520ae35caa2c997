#include "web/schema.h"

#include "web/sql.h"

namespace web {

extern const char kWebSchema[];

bool create_schema(central::Database& db, std::string* why) {
  if (!db.create_schema(why)) return false;
  const Rows r = run(db, kWebSchema);
  if (!r.ok()) {
    *why = "create schema: " + r.error();
    return false;
  }
  return true;
}

}  // namespace web

// The central schema brought up to this program's version.
#pragma once

#include <string>

#include "sync/database.h"

namespace web {

bool create_schema(central::Database& db, std::string* why);

}  // namespace web

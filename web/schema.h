// The central schema brought up to this program's version.
#pragma once

#include <string>

#include "central/database.h"

namespace web {

bool create_schema(central::Database& db, std::string* why);

}  // namespace web

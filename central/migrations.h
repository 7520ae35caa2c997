// The central schema's migrations, built into the program.  Migration N
// takes a database from version N-1 to N; `kadrun_schema_version` holds
// the numbers applied.
#pragma once

#include <string_view>
#include <vector>

namespace central {

struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

// In order: the element at index i is version i + 1.
const std::vector<Migration>& migrations();

inline int known_schema_version() { return static_cast<int>(migrations().size()); }

}  // namespace central

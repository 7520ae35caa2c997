// `kadrun sync --readmit LOG`: a log that was refused (re-created, restored
// from a backup, archived and begun again) is compared with what the
// database holds of it and starts a new generation there: its records that
// are stored already stay as they are, the others are shipped, all in one
// transaction, and the re-admission is recorded.
#pragma once

#include <cstdint>
#include <string>

#include "central/database.h"

namespace central {

struct Readmission {
  uint64_t stored_before = 0;  // records of the log in the database before
  uint64_t found_again = 0;    // of the log's records now, those stored already
  uint64_t shipped_new = 0;    // records shipped now
  int generation = 0;
};

// `name` is the log's file name as stored in the directory open as `dir_fd`.
bool readmit_log(int dir_fd, const std::string& station, const std::string& name, Database* db,
                 Readmission* outcome, std::string* why);

}  // namespace central

// File-system services beyond plain stdio: pushing data to stable storage
// and replacing a file in one atomic step.  A fault seam lets the tests
// make any of these steps fail the way a full or broken disk would.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace files {

// fwrite that reports a short or failed write.
bool write_all(std::FILE* fp, const void* data, std::size_t size, std::string* error);
// fflush + fsync: true only when the data reached stable storage.
bool sync_stream(std::FILE* fp, std::string* error);
// fclose that reports a failed close.
bool close_stream(std::FILE* fp, std::string* error);
// rename `from` over `to` in one step, then sync the directory.
bool replace_file(const char* from, const char* to, std::string* error);

// Test seam: the next call of the named step fails with errno `err`.
enum class Step { write, sync, close, rename };
void fail_next(Step step, int err);
void clear_faults();

}  // namespace files

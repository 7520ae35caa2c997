// File-system services beyond plain stdio: opening the station's files
// safely, appending durably, pushing data to stable storage and replacing a
// file in one atomic step.
//
// Every station file and attendance log is opened without following a
// symbolic link and without waiting on a FIFO or device, and is refused
// unless it is a regular file.  A fault seam lets the tests make any step
// fail the way a full or broken disk would, and a record of the syncs made
// lets them check durability without tracing system calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace files {

// Opens an existing regular file for reading.  nullptr with errno set and
// `error` saying why otherwise; errno is ENOENT (and `error` empty) when
// there is no such file.
std::FILE* open_for_reading(const char* name, std::string* error);

// Creates `name` afresh for writing, removing whatever plain file or
// symbolic link had the name before; nothing else is touched.
std::FILE* create_afresh(const char* name, std::string* error);

enum class Append { stored, misaligned, failed };
// Appends `size` bytes to the regular file `name`, creating it when missing,
// and syncs it (and the directory, when the file is new).  `record_size`
// above 1: a file whose size is not a whole number of records is refused
// (misaligned) and left untouched.  When any step fails the file is cut
// back to its old size, so no piece of the data stays behind.
Append append_durably(const char* name, const void* data, std::size_t size, std::size_t record_size,
                      std::string* error);

// Size of the regular file `name`; false when it is missing or no regular
// file (`error` empty when missing).
bool regular_file_size(const char* name, off_t* size, std::string* error);

// fwrite that reports a short or failed write.
bool write_all(std::FILE* fp, const void* data, std::size_t size, std::string* error);
// fflush + fsync: true only when the data reached stable storage.  `name`
// only labels the recorded sync.
bool sync_stream(std::FILE* fp, std::string* error, const char* name = "");
// fclose that reports a failed close.
bool close_stream(std::FILE* fp, std::string* error);
// Gives `to` the permission bits of the open file `from`, and its owner
// and group where the process may.
bool copy_mode(std::FILE* from, std::FILE* to, std::string* error);
// rename `from` over `to` in one step, then sync the directory.
bool replace_file(const char* from, const char* to, std::string* error);

// An advisory lock on the directory `dir` itself, held until the process
// ends.  False when another process holds it (errno EWOULDBLOCK) or the
// directory cannot be opened.
bool lock_directory(const char* dir, std::string* error);

// Test seam: the next call of the named step fails with errno `err`.  A
// write may first store `written_first` bytes for real, as a disk that
// fills up part way through does.
enum class Step { write, sync, close, rename, open };
void fail_next(Step step, int err, std::size_t written_first = 0);
void clear_faults();

// Test seam: while recording, every sync made is noted as "file NAME"
// (the data of a file) or "directory" (the station directory's entries).
void record_syncs(bool on);
std::vector<std::string> recorded_syncs();

}  // namespace files

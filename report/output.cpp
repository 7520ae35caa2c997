#include "report/output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "files/files.h"
#include "messages/messages.h"
#include "messages/shown_value.h"

namespace report {

bool Sink::write_all(std::string_view bytes) {
  std::size_t done = 0;
  while (error_.empty() && done < bytes.size()) {
    // A write may take fewer bytes than offered: if 4 of 10 go out, the next call sends the other
    // 6. An interrupted call is repeated.
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      error_ = std::strerror(errno);
    }
  }
  return error_.empty();
}

bool Sink::flush() {
  write_all(buf_);
  buf_.clear();
  return error_.empty();
}

void Sink::write_through(std::string_view piece) {
  if (piece.size() < kFlushAt / 4) {  // small: buffered like any text
    put(piece);
    return;
  }
  // Text already buffered comes before the piece, so it has to go out first.
  flush();
  write_all(piece);
}

namespace {

// "a.html" gives ".", "/a.html" gives "/" and "out/a.html" gives "out".
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last part of a path that names a file, as found in its directory.
std::string name_in_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string in_quotes(const std::string& path) { return "'" + messages::shown(path) + "'"; }

// The temporary file being written, for the signal handler: a report
// stopped by SIGINT, SIGTERM or SIGHUP removes it before it ends.  Its path is
// copied here, since a handler may run on any thread.
char g_temp_path[4096];
volatile sig_atomic_t g_has_temp = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// While FILE is being replaced a stop signal is held back: once the rename
// is done the report is whole, and ends with status 0 as one that was not
// stopped; when the rename fails, the held signal ends it as before.
volatile sig_atomic_t g_replacing = 0;
volatile sig_atomic_t g_held_signal = 0;

extern "C" void remove_temp_and_end(int sig) {
  if (g_replacing) {
    g_held_signal = sig;
    return;
  }
  if (g_has_temp) ::unlink(g_temp_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // ends with the signal's own status once the handler returns
}

// What the report says when memory runs out, made while there was some.
char g_out_of_memory[512];
std::size_t g_out_of_memory_length = 0;

// Called by operator new on any thread when an allocation fails: the
// report cannot go on, so it ends at once (no unwinding across threads
// that wait on each other), its temporary file removed.
void end_out_of_memory() {
  if (::write(STDERR_FILENO, g_out_of_memory, g_out_of_memory_length) < 0) {
    // nothing more to be done
  }
  if (g_has_temp) ::unlink(g_temp_path);
  ::_exit(2);
}

class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~StopSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void remove_temp_on_stop_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa {};
  sa.sa_handler = remove_temp_and_end;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    // A signal ignored by whoever started the report stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

// A Unix socket at `path`, connected for writing.
int connect_socket(const std::string& path, std::string* why) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *why = "the socket's path is too long to connect to";
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *why = std::string("cannot connect to the socket: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void end_on_allocation_failure(const std::string& output) {
  std::string text = messages::prefix() + "not enough memory to make the report (see 'ulimit -v')";
  if (!output.empty()) text += "; --output " + in_quotes(output) + " is not replaced";
  text += "\n";
  g_out_of_memory_length = std::min(text.size(), sizeof g_out_of_memory);
  std::memcpy(g_out_of_memory, text.data(), g_out_of_memory_length);
  std::set_new_handler(end_out_of_memory);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  drop_temp();
}

void OutputFile::drop_temp() {
  if (temp_.empty()) return;
  g_has_temp = 0;
  ::unlink(temp_.c_str());
  temp_.clear();
}

bool OutputFile::open(const std::string& path, const std::string& station_dir, std::string* error) {
  const auto slash = path.find_last_of('/');
  if (path.empty() || slash == path.size() - 1) {
    *error = "--output " + in_quotes(path) + " names no file";
    return false;
  }
  path_ = path;
  struct stat existing;
  const bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) {
    *error = "--output " + in_quotes(path) + ": " + std::strerror(errno);
    return false;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    // Never replaced: written into where a reader waits on the other side,
    // refused otherwise.
    std::string why;
    if (S_ISLNK(existing.st_mode)) {
      why = "is a symbolic link, which is not followed; give the file it names";
    } else if (S_ISDIR(existing.st_mode)) {
      why = "is a directory";
    } else if (S_ISBLK(existing.st_mode)) {
      why = "is a block device, which a report never overwrites";
    } else if (S_ISSOCK(existing.st_mode)) {
      fd_ = connect_socket(path, &why);
    } else {  // a FIFO or a character device
      fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) why = std::string("cannot be opened for writing: ") + std::strerror(errno);
    }
    if (fd_ < 0) {
      *error = "--output " + in_quotes(path) + " " + why;
      return false;
    }
    direct_ = true;
    return true;
  }
  const std::string parent = parent_of(path);
  struct stat out_dir, station;
  std::string why;
  if (::stat(parent.c_str(), &out_dir) != 0 || !files::Dir::open(parent, &dir_, &why)) {
    *error = "--output " + in_quotes(path) + ": cannot use directory " + in_quotes(parent) + ": " + std::strerror(errno);
    return false;
  }
  if (::stat(station_dir.c_str(), &station) == 0 && out_dir.st_dev == station.st_dev &&
      out_dir.st_ino == station.st_ino) {
    *error = "--output " + in_quotes(path) +
             " lies in the station directory, where every plain file counts as an attendance log; "
             "write the report elsewhere";
    return false;
  }
  remove_temp_on_stop_signals();
  std::string tmpl = path + ".XXXXXX";
  if (tmpl.size() >= sizeof g_temp_path) {
    *error = "--output " + in_quotes(path) + ": " + std::strerror(ENAMETOOLONG);
    return false;
  }
  {
    StopSignalsBlocked blocked;  // no stop between creating the file and its removal being possible
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ >= 0) {
      temp_ = std::move(tmpl);
      std::memcpy(g_temp_path, temp_.c_str(), temp_.size() + 1);
      g_has_temp = 1;
    }
  }
  if (fd_ < 0) {
    *error = "--output " + in_quotes(path) + ": cannot create a file in " + in_quotes(parent) + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; a report is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
  return true;
}

bool OutputFile::commit(std::string* error) {
  const int fd = fd_;
  fd_ = -1;
  if (direct_) {
    if (::close(fd) != 0 && errno != EINTR) {
      *error = "--output " + in_quotes(path_) + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  std::string why;
  if (!files::sync_and_close(fd, &why, name_in_dir(path_).c_str())) {
    *error = "--output " + in_quotes(path_) + ": " + std::strerror(errno);
    return false;
  }
  // Checked again just before the rename: what took FILE's place meanwhile
  // is not replaced unless it is a regular file.
  struct stat now;
  if (::lstat(path_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
    *error = "--output " + in_quotes(path_) + " is no longer a regular file; not replaced";
    return false;
  }
  bool renamed = false;
  g_replacing = 1;
  const bool ok = files::rename_into_place(dir_, name_in_dir(temp_).c_str(), name_in_dir(path_).c_str(), &renamed, &why);
  if (renamed) {
    g_has_temp = 0;
    temp_.clear();
  } else {
    g_replacing = 0;
    if (const int sig = g_held_signal) remove_temp_and_end(sig);
  }
  if (!ok) *error = "--output " + in_quotes(path_) + ": " + std::strerror(errno);
  return ok;
}

}  // namespace report

/*
 * Builds the hint that follows a permission error on a device. access_hint() looks up the group
 * that owns it and asks process_has_group() whether the process holds that group. A member is told
 * the device's mode, anyone else the command that joins the group.
 */
#include "line/device_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace serial {

namespace {

std::string group_name(gid_t gid) {
  // An id without a database entry is shown as a number: 1234 becomes "gid 1234".
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : "gid " + std::to_string(gid);
}

std::string user_name() {
  const passwd* p = ::getpwuid(::geteuid());
  return p != nullptr ? p->pw_name : "uid " + std::to_string(::geteuid());
}

// Whether this process holds `gid`: a group the user joined after logging
// in counts only from the next login.
bool process_has_group(gid_t gid) {
  // Tested on its own because getgroups() need not list the effective group.
  if (::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  // A failed call gives -1, so the loop is skipped and the answer is false.
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

}  // namespace

std::string access_hint(const std::string& device, int err) {
  if (err != EACCES) return "";
  struct stat st{};
  if (::stat(device.c_str(), &st) != 0)
    return "; the user needs read and write access to the device (on Debian: membership of group "
           "'dialout')";
  const std::string group = group_name(st.st_gid);
  if (process_has_group(st.st_gid)) {
    char mode[8];
    // The mask drops the file type: a character device with st_mode 020620 shows as "0620".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "; the device belongs to group '" + group + "', which this user is in, but its mode " + mode +
           " gives the group no read and write access";
  }
  const std::string user = user_name();
  return "; the device belongs to group '" + group + "': add user '" + user + "' to it (sudo adduser " +
         user + " " + group + ") and log in again";
}

}  // namespace serial

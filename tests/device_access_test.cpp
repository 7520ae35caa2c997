// A serial device the user may not open: the station's message names the
// group that owns the device and how to join it.  The device is a file
// owned by root and a group, opened by a process that has dropped to the
// user 'nobody'; making such a file and dropping to another user need root,
// so without root the test is skipped.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "line/serial_line.h"
#include "support/station_fixture.h"

namespace testing_host {
namespace {

// What SerialLine::open says about `device` when opened as user `user`
// holding the supplementary groups `groups` only.
std::string open_as(const passwd& user, const std::vector<gid_t>& groups, const std::string& device) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string reason = "dropping privileges failed";
    if (::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(user.pw_gid, user.pw_gid, user.pw_gid) == 0 &&
        ::setresuid(user.pw_uid, user.pw_uid, user.pw_uid) == 0) {
      serial::SerialLine line;
      reason.clear();
      if (line.open(device, &reason)) reason = "opened";
    }
    const ssize_t ignored = ::write(out[1], reason.data(), reason.size());
    (void)ignored;
    _exit(0);
  }
  ::close(out[1]);
  std::string reason;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) reason.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return reason;
}

TEST(DeviceAccess, APermissionErrorNamesTheDevicesGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give a file to another group and to open it as another user";
  // getpwnam and getgrnam answer in static storage: copy at once.
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody) << "user nobody (Debian's base system)";
  const passwd user = *nobody;
  auto gid_of = [](const char* name) {
    const group* g = ::getgrnam(name);
    return g ? g->gr_gid : static_cast<gid_t>(-1);
  };
  const gid_t dialout_gid = gid_of("dialout"), other_gid = gid_of("uucp");
  ASSERT_TRUE(dialout_gid != static_cast<gid_t>(-1) && other_gid != static_cast<gid_t>(-1))
      << "groups dialout and uucp (Debian's base system)";

  struct Case {
    const char* name;
    gid_t owner_group;
    mode_t mode;
    std::vector<gid_t> user_groups;
    std::string expected;  // empty: opened, waiting for the device
  } cases[] = {
      {"not in dialout", dialout_gid, 0660, {},
       "Permission denied; the device belongs to group 'dialout': add user 'nobody' to it "
       "(sudo adduser nobody dialout) and log in again"},
      {"another group", other_gid, 0660, {dialout_gid},
       "Permission denied; the device belongs to group 'uucp': add user 'nobody' to it "
       "(sudo adduser nobody uucp) and log in again"},
      {"in the group, no group access", dialout_gid, 0600, {dialout_gid},
       "Permission denied; the device belongs to group 'dialout', which this user is in, but its mode "
       "0600 gives the group no read and write access"},
      // Not there (yet): no error at all, the line waits for it.
      {"no such device", dialout_gid, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // 'nobody' may look inside
    const std::string device = dir.path() + "/ttyUSB0";
    if (c.mode != 0) {
      write_file(device, "");
      ASSERT_EQ(::chown(device.c_str(), 0, c.owner_group), 0);
      ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
    }
    const std::string reason = open_as(user, c.user_groups, device);
    if (c.expected.empty()) {
      EXPECT_EQ(reason, "opened");
    } else {
      EXPECT_EQ(reason, "cannot open serial device '" + device + "' (setting 'serial' / flag --serial): " + c.expected);
    }
  }
}

}  // namespace
}  // namespace testing_host

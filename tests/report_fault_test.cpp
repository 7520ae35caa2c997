// The fault suite's part for `kadrun report`: the real binary on real
// station directories under what a hostile user or a failing machine
// brings: outputs that are links, FIFOs, devices and sockets; stop signals
// in the middle of a report; address-space and descriptor limits; logs
// that cannot be read; a bogus TZ; files that are not logs; logs torn by a
// power loss and appended by the real station; overlong arguments.
//
// Figures are printed as "[ figure ] ..." lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/station_fixture.h"
#include "support/x11_session.h"

namespace {

using testing_host::ProgramRun;
using testing_host::read_file;

void figure(const std::string& text) {
  std::printf("[ figure ] %s\n", text.c_str());
  std::fflush(stdout);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A scratch folder holding the station directory "st" and room for outputs.
class ReportFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kadrun-report-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/st";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ::chmod(root_.c_str(), 0755);  // for the cases run as another user
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  // `n` records of employee `name`, staff `staff`, a few a day from 2024.
  static std::string records(int staff, const std::string& name, int n) {
    std::string log;
    for (int i = 0; i < n; ++i)
      log += std::to_string(staff) + " " + name + " R&D " + std::to_string(1 + i % 2) + " " +
             std::to_string(8 + i % 2 * 8) + ":" + std::to_string(i % 60) + ":0|" + std::to_string(1 + i / 2 % 28) +
             "/" + std::to_string(1 + i / 56 % 12) + "/" + std::to_string(2024 + i / 672) + " ";
    return log;
  }

  // "kadrun report ARGS --dir st", TZ=UTC unless `env` says otherwise; run
  // through "sh -c" when `shell_prefix` (such as "ulimit -n 64;") is given.
  ProgramRun report(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                    const std::string& shell_prefix = "") {
    args.insert(args.begin(), {KADRUN_BINARY, "report"});
    args.insert(args.end(), {"--dir", dir_});
    bool has_tz = false;
    for (const auto& [k, v] : env) has_tz = has_tz || k == "TZ";
    if (!has_tz) env.push_back({"TZ", "UTC"});
    if (!shell_prefix.empty()) {
      std::string command = shell_prefix + " exec";
      for (const auto& a : args) command += " '" + a + "'";
      args = {"/bin/sh", "-c", command};
    }
    return testing_host::run_program(args, env, root_);
  }

  // The names in the scratch folder beside the station directory.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    const ProgramRun ls = testing_host::run_program({"/bin/ls", "-A", root_}, {}, "/tmp");
    for (const auto& n : lines_of(ls.out))
      if (n != "st" && n.rfind("stdout", 0) != 0 && n.rfind("stderr", 0) != 0 && n.find(".run") == std::string::npos)
        names.push_back(n);
    return names;
  }

  std::string root_, dir_;
};

// --output never replaces what is not a regular file: a FIFO, a character
// device and a socket get the report, a symbolic link is refused.
TEST_F(ReportFaults, OutputIntoAFifoADeviceOrASocketAndNeverThroughALink) {
  write("A", "1 A R&D 1 8:0:0|1/6/2024 ");
  const std::string expected = "date,time,staff_no,name,bay,status,log,offset,utc_offset\r\n2024-06-01,08:00:00,1,A,R&D,1,A,0,+00:00\r\n";

  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The reader waits at most a few seconds: a FIFO replaced by a file
  // never gets its writer.
  const int fifo_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo_fd, 0);
  std::string from_fifo;
  const ProgramRun into_fifo = report({"events", "--format", "csv", "--output", fifo});
  char chunk[4096];
  for (ssize_t n; (n = ::read(fifo_fd, chunk, sizeof chunk)) > 0;) from_fifo.append(chunk, static_cast<std::size_t>(n));
  ::close(fifo_fd);
  EXPECT_EQ(into_fifo.status, 0) << into_fifo.err;
  EXPECT_EQ(from_fifo, expected);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is still a FIFO";

  const std::string sock = root_ + "/sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string from_socket;
  std::thread taker([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;  // a socket replaced by a file is never connected to
    const int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) from_socket.append(buf, static_cast<std::size_t>(n));
    if (c >= 0) ::close(c);
  });
  const ProgramRun into_socket = report({"events", "--format", "csv", "--output", sock});
  taker.join();
  ::close(listener);
  EXPECT_EQ(into_socket.status, 0) << into_socket.err;
  EXPECT_EQ(from_socket, expected);

  // A device node of our own (the null device's numbers), where we may make one.
  const std::string null_node = root_ + "/null";
  if (::mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    const ProgramRun into_device = report({"events", "--output", null_node});
    EXPECT_EQ(into_device.status, 0) << into_device.err;
    ASSERT_EQ(::lstat(null_node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node is still a device node";
  } else {
    figure("no device node made (" + std::string(std::strerror(errno)) + "): character device case left out");
  }

  const std::string target = root_ + "/target", link = root_ + "/link";
  std::ofstream(target) << "kept\n";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const ProgramRun through_link = report({"events", "--output", link});
  EXPECT_EQ(through_link.status, 2);
  EXPECT_NE(through_link.err.find("kadrun report: --output '" + link + "' is a symbolic link"), std::string::npos)
      << through_link.err;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(target), "kept\n");
  for (const auto& name : beside())
    EXPECT_TRUE(name == "fifo" || name == "sock" || name == "null" || name == "target" || name == "link")
        << name << " was left beside";
}

// A report stopped by SIGINT, SIGTERM or SIGHUP, or failing on a full file
// system, leaves FILE as it was and no temporary file beside it.
TEST_F(ReportFaults, AStoppedOrFailedReportLeavesNoTemporaryFile) {
  for (int i = 0; i < 8; ++i) write("E" + std::to_string(i), records(i, "E" + std::to_string(i), 40000));
  const std::string out = root_ + "/out.csv";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::ofstream(out) << "the report before\n";
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, root_.c_str(), IN_CREATE), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TZ", "UTC", 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(KADRUN_BINARY, KADRUN_BINARY, "report", "events", "--format", "csv", "--dir", dir_.c_str(), "--output",
              out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Stopped as soon as its temporary file is there.
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    ::close(watch);
    ASSERT_GT(n, 0);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) {
      figure(std::string(strsignal(sig)) + " came after the report ended (status " +
             std::to_string(WEXITSTATUS(status)) + ")");
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "ends with the signal's own status";
      const std::string now = read_file(out);
      EXPECT_TRUE(now == "the report before\n") << "FILE was replaced: " << now.size() << " bytes, starting "
                                                 << now.substr(0, 80);
    }
    EXPECT_EQ(beside(), std::vector<std::string>{"out.csv"});
  }

  // No room left for the report: a small tmpfs, where the test may mount one.
  const std::string small = root_ + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
    figure("no tmpfs mounted (" + std::string(std::strerror(errno)) + "): full file system case left out");
    return;
  }
  std::ofstream(small + "/out.csv") << "the report before\n";
  const ProgramRun full = report({"events", "--format", "csv", "--output", small + "/out.csv"});
  EXPECT_EQ(full.status, 2);
  EXPECT_NE(full.err.find("kadrun report: cannot write the report to '" + small + "/out.csv': No space left on device"),
            std::string::npos)
      << full.err;
  EXPECT_EQ(read_file(small + "/out.csv"), "the report before\n");
  const ProgramRun ls = testing_host::run_program({"/bin/ls", "-A", small}, {}, "/tmp");
  EXPECT_EQ(ls.out, "out.csv\n");
  ::umount(small.c_str());
}

// Any number of logs needs few descriptors: 1,100 logs under a limit of
// 64 open files are all read.  A log that cannot be read fails the report,
// naming it, and leaves --output as it was.
TEST_F(ReportFaults, ManyLogsUnderAFewDescriptorsAndAnUnreadableLogFails) {
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  for (int i = 0; i < 1100; ++i) write("E" + std::to_string(i), records(i % 256, "E" + std::to_string(i), 2));
  const ProgramRun r = report({"--format", "csv"}, {}, "ulimit -n 64;");
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err, "");
  std::map<std::string, int> rows_per_log;
  for (const auto& line : lines_of(r.out)) {
    const auto first = line.find(','), second = line.find(',', first + 1), third = line.find(',', second + 1);
    if (third != std::string::npos) ++rows_per_log[line.substr(second + 1, third - second - 1)];
  }
  rows_per_log.erase("name");
  EXPECT_EQ(rows_per_log.size(), 1100u) << "every employee reported";
  figure(std::to_string(rows_per_log.size()) + " of 1100 logs reported under ulimit -n 64");

  // Unreadable: mode 000, and run as another user where root would read it anyway.
  const std::string locked = dir_ + "/E7";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  if (root && std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv to drop root";
  const std::string out = root_ + "/days.csv";
  std::ofstream(out) << "the report before\n";
  ::chmod(out.c_str(), 0666);
  ::chmod(root_.c_str(), 0777);
  ProgramRun failed;
  if (root) {
    std::string command = "TZ=UTC '" KADRUN_BINARY "' report --format csv --output '" + out + "' --dir '" + dir_ + "'";
    failed = testing_host::run_program(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command}, {}, "/tmp");
  } else {
    failed = report({"--format", "csv", "--output", out});
  }
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.err, "kadrun report: log 'E7' cannot be read: Permission denied; the report needs every log\n");
  EXPECT_EQ(read_file(out), "the report before\n");
}

// A TZ that names no zone is refused, named and cut; the C library would
// take it as UTC and count a clock-change night an hour wrong.
TEST_F(ReportFaults, AnUnknownTimeZoneIsRefusedAndNamed) {
  write("A", "1 A R&D 1 22:0:0|30/3/2024 1 A R&D 2 6:0:0|31/3/2024 ");
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  const ProgramRun berlin = report({"--format", "csv"}, {{"TZ", "Europe/Berlin"}});
  EXPECT_EQ(berlin.status, 0) << berlin.err;
  EXPECT_NE(berlin.out.find(",7:00,"), std::string::npos) << "the night the clocks go forward is an hour shorter";
  const std::string long_tz(5000, 'Z');
  struct Case {
    std::string tz, shown;
  } cases[] = {
      {"Nowhere/Bogus", "TZ 'Nowhere/Bogus' names no time zone"},
      {"/etc/hostname", "TZ '/etc/hostname' names no time zone: '/etc/hostname' is not a zone file"},
      {long_tz, "TZ '" + long_tz.substr(0, 60) + "...(5000 characters)' names no time zone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz.substr(0, 40));
    const ProgramRun r = report({"--format", "csv"}, {{"TZ", c.tz}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kadrun report: " + c.shown, 0), 0u) << r.err.substr(0, 400);
    EXPECT_LT(r.err.size(), 600u);
  }
}

// Files that are no employee's and hold no record for their own name are
// named once and change nothing; a deleted employee's log is still read.
TEST_F(ReportFaults, FilesThatAreNotLogsAreNamedOnceAndDoNotChangeTheStatus) {
  std::string reg(26, '\0');
  reg.replace(0, 2, "17");
  reg.replace(6, 5, "CLERK");
  write("kadrun.dat", reg);
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  write("kadrun.conf~", "status_in = 1\n");
  write("notes.txt", "remember the milk\n");
  write("CLERK", "17 CLERK R&D 1 8:0:0|4/3/2024 17 CLERK R&D 2 16:0:0|4/3/2024 ");
  write("GONE", "junk first 99 GONE R&D 1 10:0:0|4/3/2024 ");
  write("EMPTY", "");
  const ProgramRun r = report({"--format", "csv"});
  EXPECT_EQ(r.status, 1) << "GONE holds bytes that are not records";
  EXPECT_EQ(r.err,
            "kadrun report: 'EMPTY' is not an attendance log (no employee of that name, no record for it); left out\n"
            "kadrun report: 'kadrun.conf~' is not an attendance log (no employee of that name, no record for it); left out\n"
            "kadrun report: 'notes.txt' is not an attendance log (no employee of that name, no record for it); left out\n"
            "kadrun report: log 'GONE': bytes 0 to 10 are not attendance records; skipped\n");
  EXPECT_EQ(r.out,
            "date,staff_no,name,first,last,events,worked,remarks\r\n"
            "2024-03-04,17,CLERK,08:00:00,16:00:00,2,8:00,\r\n"
            "2024-03-04,99,GONE,10:00:00,10:00:00,1,,in 10:00:00 without out\r\n");
  write("GONE", "99 GONE R&D 1 10:0:0|4/3/2024 ");
  EXPECT_EQ(report({"--format", "csv"}).status, 0) << "stray files alone do not make the status 1";
}

// Logs left with part of a record by a power loss, then appended by the
// real station: each cut at a different byte of its last record.  Every
// record the station appends is read whole, with its own staff number.
TEST_F(ReportFaults, TornLogsAppendedByTheRealStationKeepEveryNewRecord) {
  auto torn = [](int staff) {
    const std::string no = std::to_string(staff) + " E" + std::to_string(staff);
    return std::pair{no + " R&D 1 8:0:0|3/3/2020 ", no + " R&D 2 9:5:7|3/3/2020 "};  // 28 bytes each
  };
  constexpr int kFirst = 20, kCuts = 27;  // staff 20..46, cut after 1..27 bytes
  std::string reg;
  for (int i = 0; i < kCuts; ++i) {
    const int staff = kFirst + i;
    const logging l = testing_host::record(std::to_string(staff).c_str(), ("E" + std::to_string(staff)).c_str());
    reg.append(reinterpret_cast<const char*>(&l), sizeof l);
    const auto [earlier, last] = torn(staff);
    write("E" + std::to_string(staff), earlier + last.substr(0, static_cast<std::size_t>(i + 1)));
  }
  write("kadrun.dat", reg);
  testing_host::X11Session x(800, 600);
  ASSERT_TRUE(x.ok()) << "Xvfb could not be started";
  {
    testing_host::Program station(x.display(), {KADRUN_BINARY, "--dir", dir_, "--scale", "1"}, root_ + "/station.err");
    ASSERT_TRUE(testing_host::eventually([&] { return testing_host::file_exists(dir_ + "/kadrun.pty"); }, 20))
        << read_file(root_ + "/station.err");
    for (int i = 0; i < kCuts; ++i) {
      const int staff = kFirst + i;
      const ProgramRun unit = testing_host::run_program(
          {KADRUN_UNIT_BINARY, "--dir", dir_, std::to_string(staff), "1", "1"}, {}, root_);
      ASSERT_EQ(unit.status, 0) << unit.err;
      const std::string log = dir_ + "/E" + std::to_string(staff);
      EXPECT_TRUE(testing_host::eventually([&] { return read_file(log).size() > 28u + i + 1; }, 10))
          << "the station appended to " << log;
    }
    ::kill(station.pid(), SIGTERM);
    station.wait(20);
  }
  const ProgramRun r = report({"events", "--format", "csv"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::map<int, std::vector<std::string>> rows;  // staff -> its rows, without the date of the new one
  for (const auto& line : lines_of(r.out)) {
    if (line.rfind("date,", 0) == 0) continue;
    std::vector<std::string> f;
    std::istringstream in(line.substr(0, line.size() - 1));
    for (std::string field; std::getline(in, field, ',');) f.push_back(field);
    ASSERT_EQ(f.size(), 9u) << line;
    rows[std::stoi(f[2])].push_back((f[0] == "2020-03-03" ? f[0] + "," + f[1] : std::string("new")) + "," + f[4] +
                                    "," + f[5] + "," + f[7]);
  }
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kCuts)) << r.out;
  for (int i = 0; i < kCuts; ++i) {
    const int staff = kFirst + i;
    SCOPED_TRACE("staff " + std::to_string(staff) + ", cut after " + std::to_string(i + 1) + " bytes");
    EXPECT_EQ(rows[staff], (std::vector<std::string>{"2020-03-03,08:00:00,R&D,1,0", "new,R&D,1," + std::to_string(29 + i)}));
    EXPECT_NE(r.err.find("log 'E" + std::to_string(staff) + "': bytes 28 to " + std::to_string(28 + i) +
                         " are not attendance records"),
              std::string::npos)
        << r.err;
  }
}

// Overlong values are shown cut, never repeated whole.
TEST_F(ReportFaults, OverlongArgumentsAreShownCut) {
  const std::string huge(130000, '7');  // near the longest argument exec takes
  struct Case {
    std::vector<std::string> args;
    std::string begins;
  } cases[] = {
      {{"--staff", huge}, "kadrun report: --staff '777"},
      {{"--from", huge}, "kadrun report: --from '777"},
      {{"--output", "/nonexistent/" + huge}, "kadrun report: --output '/nonexistent/777"},
      {{"--format", huge}, "kadrun report: --format '777"},
      {{huge}, "kadrun report: unknown report kind '777"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begins);
    const ProgramRun r = report(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.begins, 0), 0u) << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 1000u);
  }
  // --dir too: the directory is named cut.
  const ProgramRun dir = testing_host::run_program({KADRUN_BINARY, "report", "--dir", "/" + huge}, {}, root_);
  EXPECT_EQ(dir.status, 2);
  EXPECT_LT(dir.err.size(), 1000u);
  EXPECT_EQ(dir.err.rfind("kadrun report: ", 0), 0u);
}

// A symbolic link or a FIFO in the station directory is named in the
// reporter's own form: the name quoted, then the reason.
TEST_F(ReportFaults, PlantedLinksAndFifosAreNamedWithTheirReason) {
  write("A", "1 A R&D 1 8:0:0|1/6/2024 ");
  ASSERT_EQ(::symlink("A", (dir_ + "/LINK").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/FIFO").c_str(), 0644), 0);
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  const ProgramRun r = report({"--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto err = lines_of(r.err);
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err, (std::vector<std::string>{"kadrun report: 'FIFO' skipped: not a regular file",
                                           "kadrun report: 'LINK' skipped: a symbolic link, not followed"}));
}

}  // namespace

namespace {

// A day's remarks come in the order of the times they name, also where a
// remark is known only later (an in without out) or a log goes back.
TEST_F(ReportFaults, RemarksComeInTheOrderOfTheTimesTheyName) {
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  write("A", "1 A R&D 1 8:0:0|4/3/2024 1 A R&D 1 8:0:20|4/3/2024 ");
  write("B", "2 B R&D 1 6:0:0|4/3/2024 2 B R&D 2 5:0:0|4/3/2024 ");
  const ProgramRun r = report({"--format", "csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "date,staff_no,name,first,last,events,worked,remarks\r\n"
            "2024-03-04,1,A,08:00:00,08:00:20,2,,in 08:00:00 without out; status 1 repeated at 08:00:20\r\n"
            "2024-03-04,2,B,05:00:00,06:00:00,2,,"
            "out 05:00:00 without in; in 06:00:00 without out (the next out is stamped earlier)\r\n");
}

}  // namespace

namespace {

// A time a clock change skips or repeats is named whatever its status,
// not only for ins and outs; each event carries its offset from UTC.
TEST_F(ReportFaults, ClockChangeTimesAreNamedForEveryStatusAndEventsCarryTheirOffset) {
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  write("A",
        "1 A R&D 9 2:30:0|30/3/2025 "   // skipped, status 9 neither in nor out
        "1 A R&D 9 2:30:0|26/10/2025 "  // repeated
        "1 A R&D 9 2:30:20|26/10/2025 ");  // and again within the repeat window
  const ProgramRun r = report({"--format", "csv"}, {{"TZ", "Europe/Berlin"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "date,staff_no,name,first,last,events,worked,remarks\r\n"
            "2025-03-30,1,A,02:30:00,02:30:00,1,0:00,"
            "02:30:00 does not exist (clock change): read as the time before the change\r\n"
            "2025-10-26,1,A,02:30:00,02:30:20,2,0:00,02:30:00 occurs twice (clock change): the earlier taken; "
            "02:30:20 occurs twice (clock change): the earlier taken; status 9 repeated at 02:30:20\r\n");
  const ProgramRun events = report({"events", "--format", "csv"}, {{"TZ", "Europe/Berlin"}});
  EXPECT_EQ(events.out,
            "date,time,staff_no,name,bay,status,log,offset,utc_offset\r\n"
            "2025-03-30,02:30:00,1,A,R&D,9,A,0,+01:00\r\n"
            "2025-10-26,02:30:00,1,A,R&D,9,A,27,+02:00\r\n"
            "2025-10-26,02:30:20,1,A,R&D,9,A,55,+02:00\r\n");
  const ProgramRun far_west = report({"events", "--format", "csv"}, {{"TZ", "America/St_Johns"}});
  EXPECT_NE(far_west.out.find("2025-03-30,02:30:00,1,A,R&D,9,A,0,-02:30\r\n"), std::string::npos) << far_west.out;
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizer's shadow memory needs an unlimited address space
#else
constexpr bool kSanitized = false;
#endif

// Under an address-space limit the report's threads size themselves to
// it, so a 2 MB station directory reports as without the limit; where
// memory runs out anyway the report says so and ends with status 2,
// leaving --output as it was and nothing beside it.
TEST_F(ReportFaults, UnderAnAddressSpaceLimitTheReportFitsOrSaysSo) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit leaves the sanitizer no room";
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  for (int i = 0; i < 30; ++i) write("E" + std::to_string(i), records(i, "E" + std::to_string(i), 2000));
  const std::string out = root_ + "/out";
  using Args = std::vector<std::string>;
  // The moment a report was made differs from run to run.
  auto unstamped = [](std::string report) {
    const std::size_t stamp = std::string("2024-03-07 08:00:12 +0100").size();
    for (std::size_t at = report.find("made "); at != std::string::npos; at = report.find("made ", at + 1))
      if (report.size() >= at + 5 + stamp && report[at + 5] >= '0' && report[at + 5] <= '9')
        report.replace(at + 5, stamp, stamp, '.');
    return report;
  };
  for (const Args& kind : {Args{"days"}, Args{"events", "--format", "csv"}, Args{"--format", "html"}}) {
    SCOPED_TRACE(kind.back());
    std::vector<std::string> args = kind;
    args.insert(args.end(), {"--output", out});
    ASSERT_EQ(report(args).status, 0);
    const std::string whole = unstamped(read_file(out));
    const ProgramRun limited = report(args, {}, "ulimit -v 400000;");
    EXPECT_EQ(limited.status, 0) << limited.err.substr(0, 300);
    EXPECT_EQ(limited.err, "");
    EXPECT_TRUE(unstamped(read_file(out)) == whole) << "the same report";

    std::ofstream(out) << "the report before\n";
    const ProgramRun starved = report(args, {}, "ulimit -v 6000;");
    EXPECT_EQ(starved.status, 2);
    EXPECT_EQ(starved.err, "kadrun report: not enough memory to make the report (see 'ulimit -v'); --output '" + out +
                               "' is not replaced\n");
    EXPECT_EQ(read_file(out), "the report before\n");
    EXPECT_EQ(beside(), std::vector<std::string>{"out"});
  }
}

}  // namespace

namespace {

// Once an administrator password is set, another user may still take a
// report: the hash lives in a file of its own, and the settings stay as
// readable as the umask makes them.
TEST_F(ReportFaults, AfterPasswdAnotherUserStillTakesAReport) {
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "needs root and setpriv to run the report as another user";
  write("kadrun.conf", "status_in = 1\nstatus_out = 2\n");
  ::chmod((dir_ + "/kadrun.conf").c_str(), 0644);
  write("A", "1 A R&D 1 8:0:0|1/6/2024 1 A R&D 2 16:0:0|1/6/2024 ");
  const ProgramRun passwd = testing_host::run_program(
      {"/bin/sh", "-c", "printf 'tin9Can\\n' | '" KADRUN_BINARY "' passwd --dir '" + dir_ + "'"}, {}, root_);
  ASSERT_EQ(passwd.status, 0) << passwd.err;
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/kadrun.passwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string command = "TZ=UTC '" KADRUN_BINARY "' report --format csv --dir '" + dir_ + "'";
  const ProgramRun as_nobody = testing_host::run_program(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command}, {}, "/tmp");
  EXPECT_EQ(as_nobody.status, 0) << as_nobody.err;
  EXPECT_EQ(as_nobody.err, "");
  EXPECT_NE(as_nobody.out.find("2024-06-01,1,A,08:00:00,16:00:00,2,8:00,"), std::string::npos) << as_nobody.out;
}

}  // namespace

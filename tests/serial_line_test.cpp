// The serial line on a pseudo-terminal: every byte arrives unchanged, in
// order and stamped with its arrival time; waits end at their deadline; a
// full queue and a vanished device are reported and survived.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/clock.h"
#include "line/serial_line.h"
#include "line/tty.h"
#include "support/eventually.h"


namespace {


// Liveness bound for waits on the reader thread, far above what it needs.
constexpr int64_t kPatienceNs = 5'000'000'000;

// Waits on the reader thread, polled every millisecond.
template <class Cond>
bool eventually(Cond cond) {
  return testing_host::eventually(cond, static_cast<double>(kPatienceNs) / 1e9, std::chrono::milliseconds(1));
}

// ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the caller
// runs on with the failure recorded.
void make_raw(int fd) { ASSERT_TRUE(serial::set_raw_9600_8n1(fd)); }

// write() may take only part of the buffer, so each round goes on from the first byte not yet
// sent. A result of 0 or -1 ends the loop with a failure, which keeps it from spinning.
void write_all(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// What the reader thread writes to stderr, caught in a file.
class StderrCapture {
 public:
  // Descriptor 2 itself is redirected, not the stream, so writes from other threads are caught
  // too. The temporary file has no name left to clean up and lives on through the duplicated
  // descriptor after fclose().
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    std::FILE* f = std::tmpfile();
    file_ = dup(fileno(f));
    std::fclose(f);
    dup2(file_, 2);
  }
  // The flush comes first, while descriptor 2 still leads to the file; after the dup2() the
  // buffered text would reach the real stderr. Nested captures must end in reverse order, as
  // locals do, because each restores what it found.
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
  }
  // Duplicated descriptors share one file offset, so a plain read() would move the place where the
  // next message is written. pread() leaves it alone, and starting at 0 returns everything caught
  // so far on each call.
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  // The message comes from another thread at a time of its own, so the text is polled rather than
  // read once.
  bool shows(const std::string& words) const {
    return eventually([&] { return text().find(words) != std::string::npos; });
  }

 private:
  int saved_ = -1, file_ = -1;
};

// The station's line in pseudo-terminal mode and the logging unit's end of it.
class SerialLine : public ::testing::Test {
 protected:
  // An empty device name asks for a pseudo-terminal, whose path the unit then opens like a real
  // port. O_NOCTTY keeps it from becoming the test's controlling terminal.
  void SetUp() override {
    std::string reason;
    ASSERT_TRUE(line_.open("", &reason)) << reason;
    ASSERT_FALSE(line_.pty_path().empty());
    unit_ = open(line_.pty_path().c_str(), O_WRONLY | O_NOCTTY);
    ASSERT_GE(unit_, 0);
    make_raw(unit_);
  }
  // This runs even when SetUp stopped at an assertion, so unit_ may still be -1.
  void TearDown() override {
    if (unit_ >= 0) close(unit_);
  }

  // The time limit is renewed for each byte. When one runs out the result is shorter than n, so
  // callers check the size before they index.
  std::vector<host::LineByte> take(std::size_t n) {
    std::vector<host::LineByte> got;
    host::LineByte b;
    while (got.size() < n && line_.read(&b, host::monotonic_ns() + kPatienceNs)) got.push_back(b);
    return got;
  }

  serial::SerialLine line_;
  int unit_ = -1;
};

TEST_F(SerialLine, EveryByteArrivesUnchangedInOrderWithItsArrivalTime) {
  // Bytes that a cooked terminal would translate or act on: NUL, CR, LF,
  // Ctrl+C, XON/XOFF, DEL, 0xFF.
  const std::vector<uint8_t> frame = {0, 13, 10, 3, 17, 19, 127, 255, 17, 1, 2};
  // Both clocks are read before the first write and after the last take, so each stamp must fall
  // inside that bracket whatever the scheduling.
  const int64_t mono_before = host::monotonic_ns();
  const int64_t wall_before = host::wall_ns();
  write_all(unit_, frame);
  const auto got = take(frame.size());
  const int64_t mono_after = host::monotonic_ns();
  const int64_t wall_after = host::wall_ns();

  ASSERT_EQ(got.size(), frame.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].value, frame[i]);
    EXPECT_GE(got[i].mono_ns, mono_before);
    EXPECT_LE(got[i].mono_ns, mono_after);
    EXPECT_GE(got[i].wall_ns, wall_before);
    EXPECT_LE(got[i].wall_ns, wall_after);
    if (i > 0) {
      EXPECT_GE(got[i].mono_ns, got[i - 1].mono_ns);
    }
  }
  // A translation that added a byte, such as LF turned into CR LF, could leave one queued beyond
  // the expected count.
  EXPECT_FALSE(line_.ready());
}

TEST_F(SerialLine, BytesWrittenLaterCarryLaterTimes) {
  write_all(unit_, {17});
  const auto first = take(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t before_second = host::monotonic_ns();
  write_all(unit_, {1});
  const auto second = take(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The stamp is the arrival, not the moment the byte was taken.
  EXPECT_LT(first[0].mono_ns, before_second);
  EXPECT_GE(second[0].mono_ns, before_second);
}

TEST_F(SerialLine, AFewThousandBytesAtOnceAllArrive) {
  std::vector<uint8_t> bytes(6000);
  // The second term makes each block of 256 differ from the one before, so a lost block shows.
  // Index 1 gives 7, while index 257 gives 1799 + 1 = 1800, which is 8 in a byte; without the term
  // both would be 7.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 256);
  write_all(unit_, bytes);
  // Nothing is taken until all 6000 bytes have been received, so the queue has to hold them all at
  // once.
  ASSERT_TRUE(eventually([&] { return line_.received_count() == bytes.size(); }))
      << line_.received_count();
  const auto got = take(bytes.size());
  ASSERT_EQ(got.size(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(got[i].value, bytes[i]) << i;
  EXPECT_EQ(line_.dropped_count(), 0u);
}

TEST_F(SerialLine, ReadTimesOutAtItsDeadlineWhenNothingComes) {
  host::LineByte b;
  EXPECT_FALSE(line_.read(&b, host::monotonic_ns() - 1));  // past deadline: no wait
  const int64_t deadline = host::monotonic_ns() + 50'000'000;
  EXPECT_FALSE(line_.read(&b, deadline));
  // Only an early return is an error here; a busy machine may come back late.
  EXPECT_GE(host::monotonic_ns(), deadline);
}

TEST_F(SerialLine, ReadWaitsForAByteThatComesBeforeTheDeadline) {
  std::thread unit([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_all(unit_, {42});
  });
  host::LineByte b;
  const bool got = line_.read(&b, host::monotonic_ns() + kPatienceNs);
  // The join comes before the assertion, since a failed ASSERT leaves the test and destroying a
  // thread that is still joinable ends the whole process.
  unit.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(b.value, 42);
}

TEST_F(SerialLine, WakeIsCalledWhenBytesArrive) {
  // Atomic because the callback may run on another thread while the test polls. Only "at least
  // once" is checked, not one call for each byte.
  std::atomic<int> wakes{0};
  line_.set_wake([&] { ++wakes; });
  write_all(unit_, {5});
  EXPECT_TRUE(eventually([&] { return wakes.load() > 0; }));
  EXPECT_TRUE(line_.ready());
}

TEST_F(SerialLine, TheLineSurvivesTheUnitClosingItsEnd) {
  write_all(unit_, {1});
  // There is no wait after the first write, so byte 1 may still be in the terminal when the unit
  // closes; it must come out all the same, and before 2.
  close(unit_);
  unit_ = open(line_.pty_path().c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(unit_, 0);
  write_all(unit_, {2});
  const auto got = take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, 1);
  EXPECT_EQ(got[1].value, 2);
}

// A unit that writes without configuring its end must still see a raw line.
TEST_F(SerialLine, TheSlaveIsRaw9600EightNOne) {
  // A second line is needed because SetUp has already made the fixture's slave raw, which would
  // hide what open() itself sets.
  serial::SerialLine line;
  std::string reason;
  ASSERT_TRUE(line.open("", &reason)) << reason;
  const int fd = open(line.pty_path().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // IXON would swallow 17 and 19 as flow control, and ISTRIP would clear the top bit, turning 255
  // into 127.
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // CSIZE is a mask over a field of several bits, so the field is compared with CS8 instead of
  // being tested for zero.
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
}

TEST_F(SerialLine, AFullQueueDropsTheNewestBytesAndSaysSo) {
  StderrCapture err;
  serial::SerialLine line(16);
  std::string reason;
  ASSERT_TRUE(line.open("", &reason)) << reason;
  const int unit = open(line.pty_path().c_str(), O_WRONLY | O_NOCTTY);
  ASSERT_GE(unit, 0);
  make_raw(unit);
  std::vector<uint8_t> bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  write_all(unit, bytes);
  ASSERT_TRUE(eventually([&] { return line.received_count() == 100; }));
  // The received count includes dropped bytes: 100 arrive, 16 fit in the queue and 84 are lost.
  // The values 0 to 15 read below show that the oldest ones stayed.
  EXPECT_EQ(line.dropped_count(), 84u);
  host::LineByte b;
  for (int i = 0; i < 16; ++i) {
    // Deadline 0 has long passed, so the read takes what is queued and never waits.
    ASSERT_TRUE(line.read(&b, 0));
    EXPECT_EQ(b.value, i);
  }
  EXPECT_FALSE(line.ready());
  EXPECT_TRUE(err.shows("kadrun: serial line: receive queue full, 84 bytes dropped\n")) << err.text();
  close(unit);
}

TEST_F(SerialLine, AnUnusableDeviceIsRefusedWithAReasonNamingIt) {
  char tmpl[] = "/tmp/kadrun-notatty-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string device;
    std::string reason;
  };
  // A device that is missing may still come and is waited for (below);
  // a path that is no terminal never becomes one.
  const Case cases[] = {
      {"/tmp", "cannot open serial device '/tmp' (setting 'serial' / flag --serial): Is a directory"},
      {tmpl, std::string("cannot configure serial device '") + tmpl +
                 "' (setting 'serial' / flag --serial): Inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    serial::SerialLine line;
    std::string reason;
    EXPECT_FALSE(line.open(c.device, &reason));
    EXPECT_EQ(reason, c.reason);
  }
  unlink(tmpl);
}

// A device path (a symlink, as udev makes them) whose device goes away and
// comes back: here one pseudo-terminal is closed and another put in its place.
TEST_F(SerialLine, ALostDeviceIsReportedAndReopenedKeepingQueuedBytes) {
  auto new_pty = [](std::string* slave) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    // EXPECT instead of ASSERT, because this lambda returns a value and ASSERT can only leave a
    // void function.
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    char name[128] = {};
    ptsname_r(master, name, sizeof name);
    *slave = name;
    return master;
  };
  char dir_tmpl[] = "/tmp/kadrun-line-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string link = std::string(dir_tmpl) + "/ttyUNIT";
  std::string slave;
  int master = new_pty(&slave);
  ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);

  StderrCapture err;
  serial::SerialLine line;
  std::string reason;
  ASSERT_TRUE(line.open(link, &reason)) << reason;
  write_all(master, {17, 1});
  // Both bytes must be in the station's queue before the unplugging, or the final check would not
  // be about queued bytes.
  ASSERT_TRUE(eventually([&] { return line.received_count() == 2; }));

  close(master);  // the unit is unplugged
  // The system's reason stands between the two parts of the message, so they are looked for
  // separately.
  EXPECT_TRUE(err.shows("kadrun: serial line '" + link + "' lost: ")) << err.text();
  EXPECT_TRUE(err.shows("; waiting for it to come back\n")) << err.text();

  master = new_pty(&slave);  // and plugged in again
  unlink(link.c_str());
  ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
  EXPECT_TRUE(err.shows("kadrun: serial line '" + link + "' is back\n")) << err.text();
  write_all(master, {2});

  std::vector<int> got;
  host::LineByte b;
  while (got.size() < 3 && line.read(&b, host::monotonic_ns() + kPatienceNs)) got.push_back(b.value);
  EXPECT_EQ(got, (std::vector<int>{17, 1, 2}));

  // The line is closed before its master, which would otherwise look like another lost device.
  line.close();
  close(master);
  unlink(link.c_str());
  rmdir(dir_tmpl);
}

// An adapter not plugged in when the station starts: the line opens and
// waits, says so (on standard error and in its notice), and takes the
// unit's bytes once the device appears.
TEST_F(SerialLine, ADeviceMissingAtTheStartIsWaitedForAndOpenedWhenItAppears) {
  char dir_tmpl[] = "/tmp/kadrun-line-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string link = std::string(dir_tmpl) + "/ttyUNIT";

  StderrCapture err;
  serial::SerialLine line;
  std::string reason;
  ASSERT_TRUE(line.open(link, &reason)) << reason;
  EXPECT_TRUE(err.shows("kadrun: cannot open serial device '" + link +
                        "' (setting 'serial' / flag --serial): No such file or directory; waiting for it\n"))
      << err.text();
  EXPECT_EQ(line.notice(), "Waiting for serial device " + link + ": No such file or directory.");

  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  char name[128] = {};
  ptsname_r(master, name, sizeof name);
  ASSERT_EQ(symlink(name, link.c_str()), 0);
  EXPECT_TRUE(err.shows("kadrun: serial device '" + link + "' is there now; the line is open\n")) << err.text();
  EXPECT_EQ(line.notice(), "");
  write_all(master, {17, 1, 2});
  std::vector<int> got;
  host::LineByte b;
  while (got.size() < 3 && line.read(&b, host::monotonic_ns() + kPatienceNs)) got.push_back(b.value);
  EXPECT_EQ(got, (std::vector<int>{17, 1, 2}));

  line.close();
  close(master);
  unlink(link.c_str());
  rmdir(dir_tmpl);
}

// Frames the unit sends while it comes back are frames: none is flushed on
// the reopen, however soon after the plug-in they were sent.
TEST_F(SerialLine, FramesSentWhileTheDeviceComesBackAreAllKept) {
  char dir_tmpl[] = "/tmp/kadrun-line-XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string link = std::string(dir_tmpl) + "/ttyUNIT";
  // The unit's side of a new pseudo-terminal; its slave is held open and
  // raw, so bytes wait in it until the station opens it too.
  auto plug_in = [&](int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(*master, 0);
    grantpt(*master);
    unlockpt(*master);
    char name[128] = {};
    ptsname_r(*master, name, sizeof name);
    *slave = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(*slave, 0);
    // The slave is raw before anything is sent: the frames below contain 3, 13 and 17, which a
    // cooked terminal would act on or change.
    make_raw(*slave);
    unlink(link.c_str());
    ASSERT_EQ(symlink(name, link.c_str()), 0);
  };
  int master = -1, slave = -1;
  plug_in(&master, &slave);
  StderrCapture err;
  serial::SerialLine line;
  std::string reason;
  ASSERT_TRUE(line.open(link, &reason)) << reason;

  close(slave);
  close(master);  // unplugged
  ASSERT_TRUE(err.shows("kadrun: serial line '" + link + "' lost: ")) << err.text();
  const int64_t plugged_ns = host::monotonic_ns();
  plug_in(&master, &slave);
  std::vector<uint8_t> frames;
  for (int i = 0; i < 99; ++i) frames.insert(frames.end(), {static_cast<uint8_t>(i), 1, 2});
  write_all(master, frames);  // at once, before the station has noticed
  ASSERT_TRUE(err.shows("' is back\n")) << err.text();
  const int64_t back_ns = host::monotonic_ns();
  // With >= a surplus byte also ends the wait, and the comparison with frames then shows it.
  ASSERT_TRUE(eventually([&] { return line.received_count() >= frames.size(); })) << line.received_count();
  std::vector<uint8_t> got;
  host::LineByte b;
  while (line.read(&b, 0)) got.push_back(b.value);
  EXPECT_EQ(got, frames);
  std::printf("[ figure ] device back after %.0f ms, %zu of %zu bytes kept\n", (back_ns - plugged_ns) / 1e6,
              got.size(), frames.size());
  line.close();
  close(slave);
  close(master);
  unlink(link.c_str());
  rmdir(dir_tmpl);
}

TEST_F(SerialLine, BytesNotTakenAtTheEndAreCountedOnStderr) {
  write_all(unit_, {17, 1, 2, 9, 2, 3, 5, 1});
  ASSERT_TRUE(eventually([&] { return line_.received_count() == 8; }));
  // Eight bytes came and three are taken, which leaves the five that close() has to report.
  ASSERT_EQ(take(3).size(), 3u);
  StderrCapture err;
  line_.close();
  // The text is read once without polling, so the message must be written by the time close()
  // returns.
  EXPECT_EQ(err.text(), "kadrun: serial line: 5 received bytes (2 frames) not taken at the end\n");
  StderrCapture quiet;
  serial::SerialLine empty;
  std::string reason;
  ASSERT_TRUE(empty.open("", &reason)) << reason;
  empty.close();
  EXPECT_EQ(quiet.text(), "") << "nothing said when every byte was taken";
}

}  // namespace

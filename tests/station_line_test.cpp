// The line port as the station uses it: the pseudo-terminal note appears
// whole and goes with the line, and a byte ends a read's wait at once
// while the window's events go on being handled.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "host/clock.h"
#include "host/waker.h"
#include "line/station_line.h"
#include "line/tty.h"
#include "support/station_fixture.h"
#include "stationdir/station_dir.h"

namespace testing_host {
namespace {

// The window's side while the line waits: counts what the line asks for
// and waits on the waker as the SDL backend does.
class CountingEvents : public host::EventLoop {
 public:
  explicit CountingEvents(host::Waker& waker) : waker_(waker) {}
  void pump() override { ++pumps; }
  void wait_for_event(int64_t ms) override {
    ++waits;
    woken += waker_.wait(static_cast<int>(ms));
    pump();
  }
  int pumps = 0, waits = 0, woken = 0;

 private:
  host::Waker& waker_;
};

// A line on a pseudo-terminal in a scratch station directory.
class StationLine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    ASSERT_TRUE(line_.line_open(&reason)) << reason;
  }

  ScratchDir dir_;
  host::Waker waker_;
  CountingEvents events_{waker_};
  serial::StationLine line_{"", waker_, &events_};
};

TEST_F(StationLine, LeavesAWholeNoteWhileOpenAndRemovesItOnClose) {
  EXPECT_EQ(read_file(stationdir::kPtyNoteFile), line_.pty_path() + "\n");
  EXPECT_FALSE(file_exists(stationdir::kPtyNoteScratchFile));
  line_.close();
  EXPECT_FALSE(file_exists(stationdir::kPtyNoteFile));
}

TEST_F(StationLine, AByteEndsTheWaitOfARead) {
  const int unit = serial::open_tty(line_.pty_path(), O_WRONLY);
  ASSERT_GE(unit, 0);
  ASSERT_TRUE(serial::set_raw_9600_8n1(unit));
  std::thread later([unit] {
    host::sleep_ms(50);
    const unsigned char byte = 17;
    (void)!::write(unit, &byte, 1);
  });
  host::LineByte got;
  const bool read = line_.line_read(&got, host::monotonic_ns() + 20 * host::kNsPerSecond);
  later.join();
  ::close(unit);
  ASSERT_TRUE(read);
  EXPECT_EQ(got.value, 17);
  // The byte woke the waker: during the wait, or before it began when this
  // thread was slow to start reading.
  EXPECT_GE(events_.woken + (waker_.wait(0) ? 1 : 0), 1);
  EXPECT_GE(events_.pumps, 1) << "the window's events were handled meanwhile";
}

TEST_F(StationLine, AReadEndsAtItsDeadlineWhenNothingComes) {
  host::LineByte got;
  const int64_t deadline = host::monotonic_ns() + 30 * host::kNsPerMs;
  EXPECT_FALSE(line_.line_read(&got, deadline));
  EXPECT_GE(host::monotonic_ns(), deadline);
}

}  // namespace
}  // namespace testing_host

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

TEST(StationLine, LeavesAWholeNoteWhileOpenAndRemovesItOnClose) {
  ScratchDir dir;
  host::Waker waker;
  serial::StationLine line("", waker, nullptr);
  std::string reason;
  ASSERT_TRUE(line.line_open(&reason)) << reason;
  EXPECT_EQ(read_file(stationdir::kPtyNoteFile), line.pty_path() + "\n");
  EXPECT_FALSE(file_exists(stationdir::kPtyNoteScratchFile));
  line.close();
  EXPECT_FALSE(file_exists(stationdir::kPtyNoteFile));
}

TEST(StationLine, AByteEndsTheWaitOfARead) {
  ScratchDir dir;
  host::Waker waker;
  CountingEvents events(waker);
  serial::StationLine line("", waker, &events);
  std::string reason;
  ASSERT_TRUE(line.line_open(&reason)) << reason;
  const int unit = serial::open_tty(line.pty_path(), O_WRONLY);
  ASSERT_GE(unit, 0);
  ASSERT_TRUE(serial::set_raw_9600_8n1(unit));

  std::thread later([unit] {
    host::sleep_ms(50);
    const unsigned char byte = 17;
    (void)!::write(unit, &byte, 1);
  });
  host::LineByte got;
  const bool read = line.line_read(&got, host::monotonic_ns() + 20 * host::kNsPerSecond);
  later.join();
  ::close(unit);
  ASSERT_TRUE(read);
  EXPECT_EQ(got.value, 17);
  // The byte woke the waker: during the wait, or before it began when this
  // thread was slow to start reading.
  EXPECT_GE(events.woken + (waker.wait(0) ? 1 : 0), 1);
  EXPECT_GE(events.pumps, 1) << "the window's events were handled meanwhile";
}

TEST(StationLine, AReadEndsAtItsDeadlineWhenNothingComes) {
  ScratchDir dir;
  host::Waker waker;
  CountingEvents events(waker);
  serial::StationLine line("", waker, &events);
  std::string reason;
  ASSERT_TRUE(line.line_open(&reason)) << reason;
  host::LineByte got;
  const int64_t deadline = host::monotonic_ns() + 30 * host::kNsPerMs;
  EXPECT_FALSE(line.line_read(&got, deadline));
  EXPECT_GE(host::monotonic_ns(), deadline);
}

}  // namespace
}  // namespace testing_host

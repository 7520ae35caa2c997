// The one wake-up the ports share: a wake from any thread ends a wait.
#include <gtest/gtest.h>

#include <thread>

#include "host/waker.h"

namespace {

TEST(Waker, AWakeFromAnotherThreadEndsAWaitAndIsTakenOnce) {
  host::Waker waker;
  int hooked = 0;
  waker.also_on_wake([&] { ++hooked; });
  std::thread other([&] { waker.wake(); });
  EXPECT_TRUE(waker.wait(10'000));
  other.join();
  EXPECT_EQ(hooked, 1);
  EXPECT_FALSE(waker.wait(0)) << "a wake-up is taken once";
}

}  // namespace

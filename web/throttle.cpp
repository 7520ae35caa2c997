/*
 * Turns a failure count into the seconds left to wait.
 */
#include "web/throttle.h"

#include <algorithm>

namespace web {

int64_t sign_in_wait(int failures, int64_t latest, int64_t now) {
  if (failures < kFreeFailures) return 0;
  // 5 failures give 30, 6 give 60.
  const int doublings = std::min(failures - kFreeFailures, 5);
  const int64_t wait = std::min(kFirstWaitSeconds << doublings, kFailureWindowSeconds);
  return std::max<int64_t>(0, latest + wait - now);
}

}  // namespace web

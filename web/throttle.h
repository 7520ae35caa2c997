// How long sign-in is refused after failures: per user name and per client
// address, each on its own.  Five failures within the window are allowed;
// each further one doubles the wait, up to the window itself.
#pragma once

#include <cstdint>

namespace web {

inline constexpr int kFreeFailures = 5;
inline constexpr int64_t kFailureWindowSeconds = 15 * 60;
inline constexpr int64_t kFirstWaitSeconds = 30;

// Seconds to wait from `now`, given `failures` within the window and the
// moment of the latest; 0 when a try may go ahead.
int64_t sign_in_wait(int failures, int64_t latest, int64_t now);

}  // namespace web

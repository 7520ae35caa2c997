// How many threads a report may run: one per core this process may run on
// (its CPU affinity: taskset, a container's cpuset; not the machine's
// count), and no more than its address-space limit (ulimit -v) leaves room
// for, each thread with its stack and its working memory.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace report {

// Address space a reading thread may take beside its stack: its share of
// the batches and buffers, and what the allocator keeps for it.
inline constexpr uint64_t kThreadWorkingBytes = 24ull << 20;

// Threads the address-space limit leaves room for (UINT32_MAX: no limit).
// Half the room left at start is kept for the report's own data.
inline unsigned threads_within_address_limit() {
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return UINT32_MAX;
  uint64_t used_pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) == 1) used_pages = pages;
    std::fclose(f);
  }
  const uint64_t used = used_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t limit = as.rlim_cur;
  if (used >= limit) return 0;
  rlimit stack{};
  uint64_t stack_bytes = 8ull << 20;  // a thread's stack, as the C library sizes it by default
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    stack_bytes = std::max<uint64_t>(stack.rlim_cur, 64 << 10);
  const uint64_t room = (limit - used) / 2;
  return static_cast<unsigned>(std::min<uint64_t>(room / (stack_bytes + kThreadWorkingBytes), UINT32_MAX - 1));
}

inline unsigned usable_cores() {
  static const unsigned cores = [] {
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(std::max(0, CPU_COUNT(&set)));
    if (n == 0) n = std::thread::hardware_concurrency();
    // The calling thread counts as one: with room for k more, k + 1.
    const unsigned room = threads_within_address_limit();
    if (room != UINT32_MAX) n = std::min(n, room + 1);
    return n > 0 ? n : 1;
  }();
  return cores;
}

}  // namespace report

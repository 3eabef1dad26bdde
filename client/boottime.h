// The clock a query's deadline runs on: CLOCK_BOOTTIME, which goes on while
// the machine sleeps, so that a time-out given before a suspend has passed
// after it (CLOCK_MONOTONIC, steady_clock's, stops then).
#pragma once

#include <time.h>

#include <chrono>

struct boottime {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<boottime>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  }
};

using deadline = boottime::time_point;

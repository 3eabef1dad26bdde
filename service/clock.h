// The service's clocks, read through one object: the steady one every
// rule times by, and the wall clock its lines and status name.  The
// process has one, its loop's environment (service/environment.h); the
// governor and the watchers read that same one.
#pragma once

#include "service/limits.h"
#include "service/status.h"

class serviceclock {
 public:
  virtual ~serviceclock() = default;
  virtual clocktime now() const = 0;
  virtual walltime wallnow() const = 0;
};

// Whole milliseconds from `now` until `at`, rounded up so that a wait of
// them ends at or after it; 0 when it has come.
inline int millisecondsuntil(clocktime at, clocktime now) {
  const auto left = std::chrono::ceil<milliseconds>(at - now).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

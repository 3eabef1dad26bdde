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

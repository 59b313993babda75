// Saves the whole process-wide system function table and puts it back when
// the guard goes, so a test can replace any entry (a fixed clock, a fixed
// user, a failing file operation) without leaking it into the next test.
#pragma once

#include "operating/system.h"

namespace orvel::testing {

class SystemOverride {
 public:
  SystemOverride() : saved_(operating::System()) {}
  ~SystemOverride() { operating::System() = saved_; }
  SystemOverride(const SystemOverride&) = delete;
  SystemOverride& operator=(const SystemOverride&) = delete;

  operating::SystemFunctions& operator*() const { return operating::System(); }
  operating::SystemFunctions* operator->() const { return &operating::System(); }

 private:
  operating::SystemFunctions saved_;
};

}  // namespace orvel::testing

// A test fixture for the real driver (libpq) against a scripted server: no
// password file of the user's (PGPASSFILE unset, and the current user's home
// a directory of the test's own), the log captured.
#pragma once

#include <gtest/gtest.h>

#include "operating/system.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/system_override.h"

namespace orvel::testing {

class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Unset("PGPASSFILE");
    sys_->CurrentUser = [this]() -> Expected<operating::User> {
      operating::User u;
      u.Username = "tester";
      u.HomeDir = home_.Path();
      return u;
    };
  }

  LogCapture log_;
  SystemOverride sys_;
  EnvGuard env_;
  TempDir home_;
};

}  // namespace orvel::testing

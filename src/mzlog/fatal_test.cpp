/*
 * Drives the fatal path end to end and checks what reaches the log file, the stop text and the
 * stack trace. Tests that stop install a LogCapture or clear the logger, run the call inside
 * StopText, which turns the thrown FatalStop into a string, and compare that string with the
 * expected text or the captured file. ParseTrace splits the trace part into call sites, so that
 * function names, files and lines can be compared one by one. Helpers that end in a stop store
 * their expected line numbers through references before the call, since they never return a value.
 */
#include "mzlog/fatal.h"

#include <gtest/gtest.h>

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <regex>

#include "mzlog/logger.h"
#include "support/log_capture.h"
#include "support/system_override.h"

namespace orvel::mzlog {
namespace {

using orvel::testing::LogCapture;

struct CallSite {
  std::string function, file;
  int line = -1;
};

// Parses a trace text, checking its layout on the way: every call site is
// "\n<function>\n\t<file>:<line>", and nothing follows the last one.
std::vector<CallSite> ParseTrace(const std::string& trace) {
  static const std::regex site("\n([^\n]+)\n\t([^\n]+):([0-9]+)");
  std::vector<CallSite> out;
  std::size_t consumed = 0;
  for (std::sregex_iterator it(trace.begin(), trace.end(), site), end; it != end; ++it) {
    // The matches must join without a gap. Stray text between two sites puts the next match beyond
    // the sum of the lengths so far, and the regex search alone would skip it silently.
    EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << "bad layout in:" << trace;
    out.push_back({(*it)[1], (*it)[2], std::stoi((*it)[3])});
    consumed += static_cast<std::size_t>(it->length());
  }
  EXPECT_EQ(consumed, trace.size()) << "bad layout in:" << trace;
  return out;
}

// Runs `f`, which must end in the fatal stop, and gives the stop text.
template <class F>
std::string StopText(F&& f) {
  // FatalStop has to be named here, as it does not derive from std::exception. When the handler
  // runs, the frames of `f` are already unwound and their locks released.
  try {
    f();
  } catch (const FatalStop& stop) {
    return stop.Text;
  }
  ADD_FAILURE() << "no fatal stop";
  return "";
}

TEST(FatalTest, RecordLayoutWithAndWithoutErrorAndFormat) {
  struct Case {
    const char* name;
    MaybeError err;
    std::function<void(const MaybeError&)> call;
    std::string want;
    bool traced;
  } cases[] = {
      {"error and format", orvel::Error("disk full"),
       [](const MaybeError& e) { Fatal(e, " \t writing %s to %d hosts \n", "x", 3); },
       "disk full: writing x to 3 hosts", true},
      {"error, empty format", orvel::Error("disk full"), [](const MaybeError& e) { Fatal(e, ""); }, "disk full", true},
      {"no error", std::nullopt, [](const MaybeError& e) { Fatal(e, "\n  nothing %d  here\t\n", 5); },
       "nothing 5  here", false},
      {"no error, empty format", std::nullopt, [](const MaybeError& e) { Fatal(e, ""); }, "", false},
      // The error's text is kept as it is, white space and all.
      {"error text untrimmed", orvel::Error("  padded\t\n"), [](const MaybeError& e) { Fatal(e, "ctx "); },
       "  padded\t\n: ctx", true},
      // A format of white space only is not empty: ": " is still added.
      {"format of blanks", orvel::Error("e"), [](const MaybeError& e) { Fatal(e, "  "); }, "e: ", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the file holds that case's record alone. Terminal verbosity
    // LOGINFO keeps the trace out of the stop text, which can then be compared exactly.
    LogCapture log(LOGINFO, LOGDEBUG);
    EXPECT_EQ(StopText([&] { c.call(c.err); }), c.want) << c.name;
    std::string file = log.File();
    ASSERT_TRUE(file.starts_with(c.want)) << c.name << ": " << file;
    ASSERT_TRUE(file.ends_with("\n")) << c.name;
    // The file is the message, the trace and one newline. The two assertions above must come
    // first: without them the subtraction could wrap or cut in the wrong place.
    std::string trace = file.substr(c.want.size(), file.size() - c.want.size() - 1);
    if (c.traced) {
      EXPECT_FALSE(ParseTrace(trace).empty()) << c.name;
    } else {
      EXPECT_EQ(trace, "") << c.name;
    }
    // Only the stop reaches the terminal.
    EXPECT_EQ(log.Stdout(), "") << c.name;
    EXPECT_EQ(log.Stderr(), "") << c.name;
  }
}

TEST(FatalTest, RecordIsWrittenWhateverTheFileVerbosityWithTheCriticalPrefix) {
  // Declared before `log`, so it is destroyed after it and the fixed time, process id, host and
  // user last as long as the capture does.
  testing::SystemOverride sys;
  sys->Now = [] { return operating::Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 15}, {}}; };
  sys->Getpid = [] { return std::int64_t{42}; };
  sys->Hostname = []() -> Expected<std::string> { return std::string("h"); };
  sys->CurrentUser = []() -> Expected<operating::User> { return operating::User{"1", "1", "u", "", "/x"}; };
  LogCapture log(LOGINFO, LOGERROR, /*defaultPrefix=*/true, "p");
  // The pid 42 is padded to six digits, and midnight of 15 March 2024 becomes "20240315:00:00:00".
  // No trace follows, because no error is given.
  const std::string want = "20240315:00:00:00 p:u:h:000042-[CRITICAL]:-no hosts";
  EXPECT_EQ(StopText([] { Fatal(std::nullopt, "no %s", "hosts"); }), want);
  EXPECT_EQ(log.File(), want + "\n");
}

// A step that the compiler inlines into its caller: it is still a call site
// of its own, with the line of its Fatal call.
[[gnu::always_inline]] inline void CheckedStep(int& line) {
  // The stored number is that of the next line, so the Fatal call must stay directly below; even a
  // comment between the two would break the line check.
  line = __LINE__ + 1;
  Fatal(orvel::Error("boom"), "at %s", "start");
}

[[gnu::noinline]] void RunSteps(int& line, int& callLine) {
  callLine = __LINE__ + 1;
  CheckedStep(line);
}

TEST(FatalTest, TraceBeginsAtTheCallerOfFatal) {
  LogCapture log(LOGVERBOSE, LOGDEBUG);
  int line = 0, callLine = 0;
  std::string stop = StopText([&] { RunSteps(line, callLine); });
  // At terminal verbosity LOGVERBOSE the stop text carries the trace too.
  ASSERT_TRUE(stop.starts_with("boom: at start\n")) << stop;
  // One message and trace serve both outputs; the file adds only the closing newline.
  EXPECT_EQ(log.File(), stop + "\n");
  auto sites = ParseTrace(stop.substr(std::string("boom: at start").size()));
  ASSERT_GE(sites.size(), 2u);
  EXPECT_NE(sites[0].function.find("CheckedStep"), std::string::npos) << stop;
  EXPECT_TRUE(sites[0].file.ends_with("src/mzlog/fatal_test.cpp")) << stop;
  EXPECT_EQ(sites[0].line, line) << stop;
  EXPECT_NE(sites[1].function.find("orvel::mzlog::(anonymous namespace)::RunSteps"), std::string::npos) << stop;
  EXPECT_TRUE(sites[1].file.ends_with("src/mzlog/fatal_test.cpp")) << stop;
  EXPECT_EQ(sites[1].line, callLine) << stop;
  // A shallow stack is shown down to the process's start.
  EXPECT_LT(sites.size(), 31u);
  // Finding main proves that the outer end of the stack was not cut off, which holds only while
  // the depth stays under the limit checked above.
  bool sawMain = false;
  for (const auto& s : sites) sawMain = sawMain || s.function == "main";
  EXPECT_TRUE(sawMain) << stop;
}

[[gnu::noinline]] void FailThrough(int& line) {
  line = __LINE__ + 1;
  FatalOnError(orvel::Error("boom"), "while %d", "second text is ignored");
}

TEST(FatalTest, TraceThroughFatalOnErrorBeginsAtFatalOnError) {
  LogCapture log(LOGVERBOSE, LOGDEBUG);
  int line = 0;
  std::string stop = StopText([&] { FailThrough(line); });
  // Only the first text counts, as a format without arguments.
  const std::string message = "boom: while %!d(MISSING)";
  ASSERT_TRUE(stop.starts_with(message + "\n")) << stop;
  auto sites = ParseTrace(stop.substr(message.size()));
  ASSERT_GE(sites.size(), 2u);
  // FatalRecord's own frame is the one dropped. FatalOnError calls it directly from a function
  // kept out of line, so it remains as the first site, ahead of the real caller.
  EXPECT_NE(sites[0].function.find("orvel::mzlog::FatalOnError"), std::string::npos) << stop;
  EXPECT_TRUE(sites[0].file.ends_with("src/mzlog/fatal.cpp")) << stop;
  EXPECT_NE(sites[1].function.find("FailThrough"), std::string::npos) << stop;
  EXPECT_TRUE(sites[1].file.ends_with("src/mzlog/fatal_test.cpp")) << stop;
  EXPECT_EQ(sites[1].line, line) << stop;
}

[[gnu::noinline]] int Descend(int depth, int& line) {
  if (depth == 0) {
    // True for the 0 that the test passes, yet it leaves a path that returns, so the addition
    // after the recursive call is not plainly dead code.
    if (line >= 0) {
      line = __LINE__ + 1;
      Fatal(orvel::Error("deep"), "");
    }
    return 0;
  }
  // Work after the call keeps each level's frame.
  return Descend(depth - 1, line) + 1;
}

TEST(FatalTest, TraceHoldsAtMost31CallSites) {
  LogCapture log(LOGINFO, LOGDEBUG);
  int line = 0;
  // Depths 40 down to 0 make 41 frames. The 32 captured are FatalRecord and depths 0 to 30, so the
  // last site shown is still Descend.
  EXPECT_EQ(StopText([&] { Descend(40, line); }), "deep");
  std::string file = log.File();
  // Skips the 4 characters of "deep" and drops the final newline, 5 in all.
  auto sites = ParseTrace(file.substr(4, file.size() - 5));
  ASSERT_EQ(sites.size(), 31u);
  EXPECT_NE(sites[0].function.find("Descend"), std::string::npos);
  EXPECT_EQ(sites[0].line, line);
  EXPECT_NE(sites[30].function.find("Descend"), std::string::npos);
}

TEST(FatalTest, FatalOnErrorVariants) {
  LogCapture log(LOGINFO, LOGDEBUG);
  // An absent error: nothing at all.
  FatalOnError(std::nullopt, "never %s");
  FatalOnError(std::nullopt);
  // Has to precede the stops below, which write to the same file.
  EXPECT_EQ(log.File(), "");
  EXPECT_EQ(StopText([] { FatalOnError(orvel::Error("boom")); }), "boom");
  EXPECT_EQ(StopText([] { FatalOnError(orvel::Error("boom"), "  at 100%% \n", "b"); }), "boom: at 100%");
  // An empty first text counts as no text, so no ": " is added.
  EXPECT_EQ(StopText([] { FatalOnError(orvel::Error("boom"), std::string("")); }), "boom");
}

TEST(FatalTest, StopReleasesTheLogLockAndLoggingGoesOn) {
  LogCapture log(LOGINFO, LOGDEBUG);
  bool heldWhileBuilding = false;
  // FatalRecord asks for the prefix after taking the log mutex, so a failed TryLock here shows
  // that the lock covers the building of the message. A successful one is undone at once, or the
  // test itself would leave the mutex held.
  SetLogPrefixFunc([&](const std::string& level) {
    if (level == "CRITICAL") {
      if (LogMutex().TryLock()) {
        LogMutex().Unlock();
      } else {
        heldWhileBuilding = true;
      }
    }
    return std::string();
  });
  EXPECT_EQ(StopText([] { Fatal(std::nullopt, "stop"); }), "stop");
  EXPECT_TRUE(heldWhileBuilding);
  if (LogMutex().TryLock()) {
    LogMutex().Unlock();
  } else {
    FAIL() << "the stop left the log lock held";
  }
  Info("after");
  EXPECT_EQ(log.File(), "stop\nafter\n");
}

TEST(FatalTest, WithoutALoggerTheStopStillHappens) {
  SetLogger(nullptr);
  // The message is still trimmed and joined, but the trace is left out although an error is given.
  EXPECT_EQ(StopText([] { Fatal(orvel::Error("early"), "  at %s ", "start-up"); }), "early: at start-up");
}

TEST(FormatStackTraceTest, UnresolvableCallSitesReadUnknown) {
  // Addresses that belong to no code of the process.
  const std::uintptr_t dump[] = {0x10, 0x20, 0x30};
  // The size is in bytes: the whole array gives three frames, and the single element used further
  // down gives one.
  auto stack = Stacktrace::from_dump(dump, sizeof dump);
  ASSERT_EQ(stack.size(), 3u);
  // The first frame is dropped, so three addresses print two sites and a lone address prints
  // nothing.
  EXPECT_EQ(formatStackTrace(stack), "\nunknown\n\tunknown:0\nunknown\n\tunknown:0");
  EXPECT_EQ(formatStackTrace(Stacktrace::from_dump(dump, sizeof dump[0])), "");
}

[[gnu::noinline]] orvel::Error MakeError() { return orvel::Error("made"); }

TEST(FormatStackTraceTest, OfAnErrorDropsTheMakersCallSite) {
  orvel::Error err = MakeError();
  auto sites = ParseTrace(formatStackTrace(err));
  ASSERT_FALSE(sites.empty());
  // The error's stack starts in MakeError, which is dropped; the next site is the test body, whose
  // generated class name contains the test's name.
  EXPECT_NE(sites[0].function.find("OfAnErrorDropsTheMakersCallSite"), std::string::npos);
}

}  // namespace
}  // namespace orvel::mzlog

/*
 * Checks how server versions are read and compared. The comparison tests build a version from its
 * number, or a range from its text, and run tables of cases on both sides of a series border. The
 * detection tests feed whole server reports to the parser and look at the extracted text, the
 * number and, for failures, the wording of the cause. All of it works on plain strings, without a
 * database connection.
 */
#include "dbconn/version.h"

#include <gtest/gtest.h>

#include "mzlog/fatal_stop.h"

namespace orvel::dbconn {
namespace {

// Only SemVer is filled; VersionString stays empty. The text must be a valid three-part number,
// because the parse result is dereferenced without a check.
MZDBVersion At(const std::string& v) {
  MZDBVersion version;
  version.SemVer = *ParseSemanticVersion(v);
  return version;
}

TEST(VersionComparison, BeforeAtLeastAndIs) {
  struct Case {
    std::string version, op, target;
    bool yes;
  } cases[] = {
      {"5.3.2", "Before", "6", true},
      {"6.0.0", "Before", "6", false},
      {"6.20.0", "Before", "6", false},
      {"6.0.0", "AtLeast", "6", true},
      {"5.99.99", "AtLeast", "6", false},
      {"6.0.0", "Is", "6", true},
      {"6.20.0", "Is", "6", true},
      {"5.3.2", "Is", "6", false},
      {"7.0.0", "Is", "6", false},
      {"6.1.0", "Is", "6.1", true},
      {"6.1.9", "Is", "6.1", true},
      {"6.2.0", "Is", "6.1", false},
      {"6.0.9", "Is", "6.1", false},
      {"6.1.2", "Is", "6.1.2", true},
      {"6.1.3", "Is", "6.1.2", false},
      {"6.1.1", "Is", "6.1.2", false},
      {"6.0.9", "Before", "6.1", true},
      {"6.1.0", "Before", "6.1", false},
      {"6.1.1", "Before", "6.1.2", true},
      {"6.1.2", "Before", "6.1.2", false},
      {"6.1.2", "AtLeast", "6.1.2", true},
      {"6.1.1", "AtLeast", "6.1.2", false},
      {"10.0.0", "AtLeast", "9", true},
      {"0.0.0", "Before", "6", true},
      {"0.0.0", "AtLeast", "6", false},
      {"0.0.0", "Is", "0", true},
      // Numerically, not as text.
      {"6.10.0", "AtLeast", "6.9", true},
      {"6.9.0", "Before", "6.10", true},
      // The top of the range of a series does not overflow.
      {"18446744073709551615.0.0", "Is", "18446744073709551615", true},
  };
  for (const auto& c : cases) {
    MZDBVersion v = At(c.version);
    // Any op other than "Before" and "AtLeast" runs Is, so a new row must spell those two exactly.
    bool got = c.op == "Before" ? v.Before(c.target) : c.op == "AtLeast" ? v.AtLeast(c.target) : v.Is(c.target);
    EXPECT_EQ(got, c.yes) << c.version << " " << c.op << " " << c.target;
  }
  // A DBConn that never connected holds the empty version.
  MZDBVersion empty;
  // The default SemVer is 0.0.0, so an unset version sorts below 6 instead of failing.
  EXPECT_TRUE(empty.Before("6"));
  EXPECT_FALSE(empty.AtLeast("6"));
}

// A trailing "x" stands for a left-out part, so "==6.x" takes 6.99.0 but not 7.0.0. Parts compare
// as numbers: "==6.1.2" refuses 6.1.20 although the text begins the same.
TEST(VersionComparison, RangeTexts) {
  struct Case {
    std::string range, version;
    bool yes;
  } cases[] = {
      {"<6", "5.9.9", true},     {"<6.x", "6.0.0", false},    {"<6.1.x", "6.0.9", true},  {"<6.1.2", "6.1.1", true},
      {">=6", "6.0.0", true},    {">=6.1.x", "6.0.9", false}, {">=6.1.2", "6.1.2", true}, {"==6.x", "6.99.0", true},
      {"==6.x", "7.0.0", false}, {"==6.1.x", "6.1.7", true},  {"==6.1.2", "6.1.2", true}, {"==6.1.2", "6.1.20", false},
  };
  for (const auto& c : cases) {
    auto range = StringToSemVerRange(c.range);
    ASSERT_TRUE(range) << c.range << ": " << range.error().Text();
    EXPECT_EQ((*range)(*ParseSemanticVersion(c.version)), c.yes) << c.range << " " << c.version;
  }
  // In turn: no operator, an unknown operator, no target, an empty second part, a letter, four
  // parts, a leading zero, a wildcard as major, a number after a wildcard, and a sign.
  for (std::string bad : {"6", "~6", "<", "<6.", "<a", "<6.1.2.3", "<06", "<x", "<6.x.1", ">=-1"}) {
    EXPECT_FALSE(StringToSemVerRange(bad)) << bad;
  }
}

// The stop is an ordinary C++ exception until the entry point, so the test can catch it in its own
// process.
TEST(VersionComparison, AnInvalidTargetIsAFatalStop) { EXPECT_THROW(At("6.0.0").Before("six"), mzlog::FatalStop); }

TEST(VersionDetection, Reports) {
  struct Case {
    std::string report;
    std::optional<std::string> versionString;  // nothing: detection fails
    std::string semver;
  } cases[] = {
      {"PostgreSQL 9.9.9 (Marzel Database 6.1.0 build 42) on x86_64", "6.1.0 build 42", "6.1.0"},
      {"PostgreSQL 12 (Marzel Database 6.1.0.5) on x", "6.1.0.5", "6.1.0"},
      {"PostgreSQL 12 (Marzel Database 10.20.30) on x", "10.20.30", "10.20.30"},
      {"(Marzel Database build 7 of 6.2.3-rc1)", "build 7 of 6.2.3-rc1", "6.2.3"},
      {"(Marzel Database 18446744073709551615.0.0)", "18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"(Marzel Database 6.1 build 42)", std::nullopt, ""},
      {"(Marzel Database 6.01.0)", std::nullopt, ""},
      {"(Marzel Database 18446744073709551616.0.0)", std::nullopt, ""},
      {"PostgreSQL 15.18 (Debian 15.18-0+deb12u1) on x86_64-pc-linux-gnu", std::nullopt, ""},
      {"PostgreSQL 9.9 (Marzel Database 6.1.0", std::nullopt, ""},
      {"PostgreSQL 9.9 (beta) (Marzel Database 6.1.0)", std::nullopt, ""},
      {"(Marzel Database )", std::nullopt, ""},
      {"(marzel database 6.1.0)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseVersionReport(c.report);
    if (!c.versionString) {
      EXPECT_FALSE(v) << c.report << " gave " << (v ? v->SemVer.String() : "");
      continue;
    }
    ASSERT_TRUE(v) << c.report << ": " << v.error().Text();
    EXPECT_EQ(v->VersionString, *c.versionString);
    EXPECT_EQ(v->SemVer.String(), c.semver);
  }
}

TEST(VersionDetection, CausesSayWhatIsWrong) {
  struct Case {
    std::string report, cause;
  } cases[] = {
      {"PostgreSQL 15.18", "does not name a Marzel Database"},
      {"x (Marzel Database 6.1.0", "has no \")\""},
      {"9.9 (beta) (Marzel Database 6.1.0)", "has its first \")\" before"},
      {"(Marzel Database 6.1)", "no version number of the form major.minor.patch in \"6.1\""},
      {"(Marzel Database 6.01.0)", "leading zero"},
      {"(Marzel Database 99999999999999999999.0.0)", "does not fit 64 bits"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersionReport(c.report);
    ASSERT_FALSE(v) << c.report;
    // Only a fragment of the cause is compared, so the wording around it may change without
    // touching the table.
    EXPECT_NE(v.error().Text().find(c.cause), std::string::npos) << v.error().Text();
  }
}

}  // namespace
}  // namespace orvel::dbconn

// The server version: detection from the server's version report, and the
// comparisons that callers use to choose version-dependent SQL.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbconn/fields.h"
#include "operating/error.h"

namespace orvel::dbconn {

class DBConn;

// A semantic version. The pre-release and build lists stay empty: versions
// are read from digits and dots only.
struct SemanticVersion {
  std::uint64_t Major = 0;
  std::uint64_t Minor = 0;
  std::uint64_t Patch = 0;
  std::vector<std::string> Pre;
  std::vector<std::string> Build;

  // Precedence by major, minor, then patch.
  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.Major <=> b.Major; c != 0) return c;
    if (auto c = a.Minor <=> b.Minor; c != 0) return c;
    return a.Patch <=> b.Patch;
  }
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) { return (a <=> b) == 0; }

  std::string String() const;  // "6.1.0"
};

// Parses "N.M.P" where each part is "0" or has no leading zero and fits 64
// bits unsigned.
[[nodiscard]] Expected<SemanticVersion> ParseSemanticVersion(std::string_view text);

// A test that takes a version and answers yes or no.
using VersionRange = std::function<bool(const SemanticVersion&)>;

// Builds the range for an operator ("<", ">=" or "==") followed by a target
// of one, two or three parts ("<6", ">=6.1", "==6.1.2"); a missing part is a
// wildcard. Any other text is an error.
[[nodiscard]] Expected<VersionRange> StringToSemVerRange(std::string_view versionStr);

struct MZDBVersion {
  std::string VersionString;  // between "(Marzel Database " and the first ")"
  SemanticVersion SemVer;     // the first three-part number in VersionString

  // The targets are one to three dot-separated decimal numbers ("6", "6.1",
  // "6.1.2"). They are fixed texts of the calling code, so an invalid one is
  // a programming error and ends the run through the fatal stop.
  bool Before(std::string_view targetVersion) const;   // SemVer below the target, filled with zeros
  bool AtLeast(std::string_view targetVersion) const;  // SemVer at or above the target, filled with zeros
  bool Is(std::string_view targetVersion) const;       // SemVer within the series the target names
};

ORVEL_DB_FIELDS(MZDBVersion, VersionString)

// The query whose single column holds the server's version report.
inline constexpr std::string_view kVersionQuery = "SELECT pg_catalog.version() AS versionstring";

// The version in a server's version report, or an error that says what is
// missing (the marker, the ")" after it, a three-part number) or why the
// number does not parse.
[[nodiscard]] Expected<MZDBVersion> ParseVersionReport(std::string_view report);

// Runs kVersionQuery on connection 0 of a connected `dbconn` and parses the
// report.
[[nodiscard]] Expected<MZDBVersion> InitializeVersion(DBConn& dbconn);

}  // namespace orvel::dbconn

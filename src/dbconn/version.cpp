/*
 * Turns the server's version report into a three-part number and tests that number against ranges
 * such as "<6" or "==6.2". ParseVersionReport cuts the text out of the report, finds the number in
 * it and has ParseSemanticVersion read it. Before, AtLeast and Is each put an operator in front of
 * their target, and StringToSemVerRange makes a predicate of the result, which Apply runs on
 * SemVer. Both paths read their numbers with ParsePart, so versions and targets obey the same
 * rules for digits.
 */
#include "dbconn/version.h"

#include <charconv>

#include "dbconn/dbconn.h"
#include "mzlog/fatal.h"
#include "mzlog/format.h"

namespace orvel::dbconn {

namespace {

constexpr std::string_view kMarker = "(Marzel Database ";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits at `pos`.
std::size_t DigitRun(std::string_view s, std::size_t pos) {
  // Gives 0 when `pos` is at the end of the text, which is how "1.2." fails on its third part.
  std::size_t end = pos;
  while (end < s.size() && IsDigit(s[end])) ++end;
  return end - pos;
}

// The leftmost "\d+\.\d+\.\d+" in `s`, each run of digits as long as it can
// be; empty when there is none.
std::string_view FindThreePartNumber(std::string_view s) {
  for (std::size_t start = 0; start < s.size(); ++start) {
    std::size_t pos = start;
    bool matched = true;
    for (int part = 0; part < 3; ++part) {
      std::size_t run = DigitRun(s, pos);
      if (run == 0) {
        matched = false;
        break;
      }
      pos += run;
      if (part < 2) {
        if (pos >= s.size() || s[pos] != '.') {
          matched = false;
          break;
        }
        ++pos;
      }
    }
    if (matched) return s.substr(start, pos - start);
  }
  return {};
}

// Reads one decimal number; `version` is the whole text and serves just the error messages. "0"
// passes, while "", "06" and "6a" are errors.
Expected<std::uint64_t> ParsePart(std::string_view version, std::string_view part) {
  if (part.empty()) return Unexpected(Error(mzlog::Sprintf("invalid version %q: empty number", version)));
  for (char c : part) {
    if (!IsDigit(c)) {
      return Unexpected(Error(mzlog::Sprintf("invalid version %q: invalid character %q in %q", version, c, part)));
    }
  }
  if (part.size() > 1 && part.front() == '0') {
    return Unexpected(Error(mzlog::Sprintf("invalid version %q: number %q has a leading zero", version, part)));
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // The characters are known to be digits by now, so what fails here is a value above
  // 18446744073709551615.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return Unexpected(Error(mzlog::Sprintf("invalid version %q: number %q does not fit 64 bits", version, part)));
  }
  return v;
}

// A target of one to three parts, each "x" standing for a missing part.
struct Target {
  std::uint64_t parts[3] = {0, 0, 0};
  // Tells a missing part from a written zero: "6.x.x" and "6.0.0" have equal `parts`, but 1 and 3
  // here.
  int given = 0;  // parts before the first wildcard
};

Expected<Target> ParseTarget(std::string_view text) {
  Target t;
  std::size_t pos = 0;
  int count = 0;
  bool wildcard = false;
  while (true) {
    std::size_t dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Must come before the store into `parts`, which has room for three.
    if (count == 3) return Unexpected(Error(mzlog::Sprintf("invalid version range %q: too many parts", text)));
    if (part == "x") {
      wildcard = true;
    } else {
      // Wildcards may stand only at the end: "6.x.2" is refused, "6.2.x" gives parts 6, 2, 0 and
      // `given` 2.
      if (wildcard) {
        return Unexpected(Error(mzlog::Sprintf("invalid version range %q: a number after a wildcard", text)));
      }
      auto v = ParsePart(text, part);
      if (!v) return Unexpected(v.error());
      t.parts[count] = *v;
      t.given = count + 1;
    }
    ++count;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (count != 3) return Unexpected(Error(mzlog::Sprintf("invalid version range %q: too few parts", text)));
  if (t.given == 0) return Unexpected(Error(mzlog::Sprintf("invalid version range %q: no major number", text)));
  return t;
}

SemanticVersion Make(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  SemanticVersion v;
  v.Major = major;
  v.Minor = minor;
  v.Patch = patch;
  return v;
}

// `targetVersion` comes without an operator: Before("<6") would build "<<6", whose second "<" is
// refused as a digit. The dereference below relies on Fatal not returning.
bool Apply(std::string_view op, std::string_view targetVersion, const SemanticVersion& v) {
  auto range = StringToSemVerRange(std::string(op) + std::string(targetVersion));
  // A target that no range can be made of is a mistake in the calling code.
  if (!range) mzlog::Fatal(range.error(), "");
  return (*range)(v);
}

}  // namespace

std::string SemanticVersion::String() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Expected<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  SemanticVersion v;
  std::uint64_t* parts[3] = {&v.Major, &v.Minor, &v.Patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? text.find('.', pos) : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) {
      return Unexpected(Error(mzlog::Sprintf("invalid version %q: not of the form major.minor.patch", text)));
    }
    auto part = ParsePart(text, text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (!part) return Unexpected(part.error());
    *parts[i] = *part;
    pos = dot + 1;
  }
  return v;
}

Expected<VersionRange> StringToSemVerRange(std::string_view versionStr) {
  std::string text(versionStr);
  std::size_t parts = 1;
  for (char c : text) parts += c == '.';
  if (parts < 3) text += ".x";
  // The wildcard fills every missing part: "<6" reads as "<6.x.x".
  parts = 1;
  for (char c : text) parts += c == '.';
  while (parts < 3) {
    text += ".x";
    ++parts;
  }

  std::string_view op;
  // "<=5" matches "<" here and then fails in ParseTarget, because "=5" is not a number; ">5"
  // matches nothing.
  for (std::string_view candidate : {">=", "==", "<"}) {
    if (std::string_view(text).starts_with(candidate)) {
      op = candidate;
      break;
    }
  }
  if (op.empty()) return Unexpected(Error(mzlog::Sprintf("invalid version range %q: no operator", versionStr)));
  auto target = ParseTarget(std::string_view(text).substr(op.size()));
  if (!target) return Unexpected(target.error());

  const std::uint64_t* p = target->parts;
  // Missing parts count as 0, so "<6.2" compares with 6.2.0 and ">=6" with 6.0.0. The lambdas
  // capture this by value because the range outlives the call.
  const SemanticVersion low = Make(p[0], p[1], p[2]);
  if (op == "<") return VersionRange([low](const SemanticVersion& v) { return v < low; });
  if (op == ">=") return VersionRange([low](const SemanticVersion& v) { return v >= low; });
  // "==": the whole series that the given parts name.
  if (target->given == 3) return VersionRange([low](const SemanticVersion& v) { return v == low; });
  if (target->given == 2) {
    return VersionRange([low](const SemanticVersion& v) { return v.Major == low.Major && v.Minor == low.Minor; });
  }
  return VersionRange([low](const SemanticVersion& v) { return v.Major == low.Major; });
}

bool MZDBVersion::Before(std::string_view targetVersion) const { return Apply("<", targetVersion, SemVer); }
bool MZDBVersion::AtLeast(std::string_view targetVersion) const { return Apply(">=", targetVersion, SemVer); }
bool MZDBVersion::Is(std::string_view targetVersion) const { return Apply("==", targetVersion, SemVer); }

Expected<MZDBVersion> ParseVersionReport(std::string_view report) {
  std::size_t marker = report.find(kMarker);
  if (marker == std::string_view::npos) {
    return Unexpected(Error(mzlog::Sprintf("the version report %q does not name a Marzel Database", report)));
  }
  // Searched from the start of the report, so a ")" ahead of the marker is found first and leads
  // to an error below.
  std::size_t close = report.find(')');
  if (close == std::string_view::npos) {
    return Unexpected(Error(mzlog::Sprintf("the version report %q has no \")\" after %q", report, kMarker)));
  }
  const std::size_t markerEnd = marker + kMarker.size();
  // Without this test the unsigned length `close - markerEnd` would wrap round and the text would
  // run to the end of the report.
  if (close < markerEnd) {
    return Unexpected(Error(mzlog::Sprintf("the version report %q has its first \")\" before %q", report, kMarker)));
  }
  MZDBVersion version;
  version.VersionString = std::string(report.substr(markerEnd, close - markerEnd));
  // A view into VersionString, which must stay unchanged until the number has been parsed. A
  // number found here can still be refused, as "01.2.3" is for its leading zero.
  std::string_view number = FindThreePartNumber(version.VersionString);
  if (number.empty()) {
    return Unexpected(
        Error(mzlog::Sprintf("no version number of the form major.minor.patch in %q", version.VersionString)));
  }
  auto semver = ParseSemanticVersion(number);
  if (!semver) return Unexpected(semver.error());
  version.SemVer = *semver;
  return version;
}

// VersionString first receives the full report from the query; the returned version holds just the
// part between the marker and the ")".
Expected<MZDBVersion> InitializeVersion(DBConn& dbconn) {
  MZDBVersion version;
  if (auto err = dbconn.Get(version, std::string(kVersionQuery))) return Unexpected(*err);
  return ParseVersionReport(version.VersionString);
}

}  // namespace orvel::dbconn

// libFuzzer target: the server's version report and the version texts. The
// input up to its first line feed is a version report; the rest is given to
// the semantic-version parser and the range builder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dbconn/version.h"

namespace {

constexpr std::string_view kMarker = "(Marzel Database ";

void Check(bool holds) {
  if (!holds) std::abort();
}

void CheckReport(std::string_view report) {
  orvel::Expected<orvel::dbconn::MZDBVersion> version = orvel::dbconn::ParseVersionReport(report);
  if (!version) return;
  // The version text lies between the first marker and the first ")".
  const std::size_t marker = report.find(kMarker);
  Check(marker != std::string_view::npos);
  const std::size_t begin = marker + kMarker.size();
  const std::size_t close = report.find(')');
  Check(close != std::string_view::npos && close >= begin);
  Check(version->VersionString == report.substr(begin, close - begin));
  // The number came out of that text, as written there.
  Check(version->VersionString.find(version->SemVer.String()) != std::string::npos);
  // The comparisons agree with each other.
  for (const char* target : {"6", "6.1", "6.1.2", "0", "18446744073709551615"}) {
    Check(version->Before(target) != version->AtLeast(target));
  }
  if (version->Is("6")) Check(version->AtLeast("6") && version->Before("7"));
  if (version->Is("6.1.2")) Check(version->SemVer.String() == "6.1.2");
}

void CheckVersionText(std::string_view text) {
  orvel::Expected<orvel::dbconn::SemanticVersion> parsed = orvel::dbconn::ParseSemanticVersion(text);
  // Only canonical numbers parse, so they print back as they were.
  if (parsed) Check(parsed->String() == text);
  orvel::Expected<orvel::dbconn::VersionRange> range = orvel::dbconn::StringToSemVerRange(text);
  if (range) {
    orvel::dbconn::SemanticVersion probe;
    probe.Major = 6;
    probe.Minor = 1;
    probe.Patch = 2;
    (void)(*range)(probe);
    (void)(*range)(orvel::dbconn::SemanticVersion{});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  CheckReport(input.substr(0, newline));
  if (newline != std::string_view::npos) CheckVersionText(input.substr(newline + 1));
  return 0;
}

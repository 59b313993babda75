// Cases for the must-use error types (tests/must_use/CMakeLists.txt): case 0
// uses every result and must compile; each other case drops one result and
// must not. No declaration here says [[nodiscard]]: the types alone must.
#include <string>

#include "operating/error.h"

namespace probe {

orvel::MaybeError Check(bool fail) {
  if (fail) return orvel::Error("failed");
  return std::nullopt;
}

orvel::Expected<int> Count(bool fail) {
  if (fail) return orvel::Unexpected(orvel::Error("failed"));
  return 1;
}

orvel::Expected<void> Done(bool fail) {
  if (fail) return orvel::Unexpected(orvel::Error("failed"));
  return {};
}

orvel::Expected<std::string> Name() { return std::string("x"); }

orvel::Error Make() { return orvel::Error("made"); }

struct Source {
  orvel::MaybeError Close() { return std::nullopt; }
};

int Use() {
#if ORVEL_CASE == 0
  int n = 0;
  if (orvel::MaybeError err = Check(false)) n += static_cast<int>(err->Text().size());
  if (auto count = Count(false)) n += *count;
  if (!Done(false)) n += 1;
  n += static_cast<int>(Name().value_or("").size());
  n += static_cast<int>(orvel::Wrap(Make(), "wrapped").Text().size());
  // The comparisons the tests use, in both orders: through the standard
  // types' own they would be ambiguous.
  const orvel::MaybeError none;
  const orvel::Expected<int> one = 1;
  const orvel::Expected<void> done;
  if (none == std::nullopt && std::nullopt == none && none != orvel::Error("x") && none == orvel::MaybeError()) ++n;
  if (one == 1 && 2 != one && one == Count(false) && one != orvel::Unexpected(orvel::Error("x"))) ++n;
  if (done == Done(false) && done != orvel::Unexpected(orvel::Error("x"))) ++n;
  // Dropped on purpose, as the code base says it.
  (void)Source().Close();
  return n;
#elif ORVEL_CASE == 1
  Check(true);
#elif ORVEL_CASE == 2
  Source().Close();
#elif ORVEL_CASE == 3
  Count(true);
#elif ORVEL_CASE == 4
  Done(true);
#elif ORVEL_CASE == 5
  Name();
#elif ORVEL_CASE == 6
  Make();
#elif ORVEL_CASE == 7
  orvel::Wrap(Make(), "wrapped");
#else
#error "unknown ORVEL_CASE"
#endif
  return 0;
}

}  // namespace probe

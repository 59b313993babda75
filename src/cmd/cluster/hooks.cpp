#include "cmd/cluster/hooks.h"

#include <unistd.h>

#include "cmd/root/root.h"

namespace orvel::cmd {

// Stand-in until the run sequence exists: it says so and fails, so that no
// caller mistakes a build without the run sequence for a successful run.
RunHook MakeRunHook(const std::string& word) {
  return [word](const std::vector<std::string>&) {
    std::string text = "Error: orvel cluster " + word + " is not available in this build\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    throw ExitRequest{1};
  };
}

}  // namespace orvel::cmd

/*
 * Gives both switches their one definition, each starting as false.
 */
#include "cmd/orvel/cli_flags.h"

namespace orvel::cmd {

bool SkipRegisterOnInit = false;
bool DeleteOnSync = false;

}  // namespace orvel::cmd

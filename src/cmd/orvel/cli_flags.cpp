/*
 * Gives both switches their one definition; the command table stores their addresses.
 */
#include "cmd/orvel/cli_flags.h"

namespace orvel::cmd::orvel {

bool SkipRegisterOnInit = false;
bool DeleteOnSync = false;

}  // namespace orvel::cmd::orvel

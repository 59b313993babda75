#include "cmd/root/root.h"

#include "mzlog/logger.h"
#include "operating/system.h"

namespace orvel::cmd {

// Placeholder until the command tree lands: start-up only.
void Execute(int, char**) {
  operating::System();
  mzlog::InitializeLogging("orvel_cli", "");
  mzlog::SetLogPrefixFunc([](const std::string&) { return std::string(); });
  throw ExitRequest{1};
}

}  // namespace orvel::cmd

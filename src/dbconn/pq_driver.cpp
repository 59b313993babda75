#include "dbconn/driver.h"

namespace orvel::dbconn {

Arg::Arg(double v) : text_(std::to_string(v)) {}

Expected<std::unique_ptr<DBHandle>> MZDBDriver::Connect(const std::string&, const std::string&) {
  return Unexpected(::orvel::Error("not implemented yet"));
}

}  // namespace orvel::dbconn

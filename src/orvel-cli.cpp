// The program's entry: Execute, and the ways a run ends early.
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "cmd/root/root.h"
#include "mzlog/fatal.h"
#include "mzlog/fatal_stop.h"
#include "operating/error.h"

namespace {

int WriteStop(const orvel::mzlog::FatalStop& stop) {
  std::string text = stop.Text + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return orvel::mzlog::kFatalExitStatus;
}

// An exception that no one caught (an allocation that failed, say) ends the
// run as a fatal stop, with its record in the log, rather than in an abort
// without report or record. Everything it unwound on the way (the database
// connection, a run's threads, which are joined before anything leaves the
// run) has been released by then.
int StopOnUncaught(std::string_view what) noexcept {
  try {
    orvel::mzlog::Fatal(orvel::Error("unexpected failure: " + std::string(what)), "");
  } catch (const orvel::mzlog::FatalStop& stop) {
    return WriteStop(stop);
  } catch (...) {
    // Not even the record could be made: the stop without it.
  }
  constexpr std::string_view kBare = "unexpected failure\n";
  (void)!::write(STDERR_FILENO, kBare.data(), kBare.size());
  return orvel::mzlog::kFatalExitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    orvel::cmd::root::Execute(argc, argv);
  } catch (const orvel::mzlog::FatalStop& stop) {
    return WriteStop(stop);
  } catch (const orvel::cmd::root::ExitRequest& exit) {
    return exit.Status;
  } catch (const std::exception& e) {
    return StopOnUncaught(e.what());
  } catch (...) {
    return StopOnUncaught("unknown exception");
  }
  return 0;
}

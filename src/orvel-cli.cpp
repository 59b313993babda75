// The program's entry: Execute, and the two ways a run ends early.
#include <unistd.h>

#include <string>

#include "cmd/root/root.h"
#include "mzlog/fatal_stop.h"

int main(int argc, char** argv) {
  try {
    orvel::cmd::Execute(argc, argv);
  } catch (const orvel::mzlog::FatalStop& stop) {
    std::string text = stop.Text + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return orvel::mzlog::kFatalExitStatus;
  } catch (const orvel::cmd::ExitRequest& exit) {
    return exit.Status;
  }
  return 0;
}

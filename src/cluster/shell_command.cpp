/*
 * Turns a list of words into a command that is ready to start, without starting it.
 * NewShellCommand joins the words for display, resolves the first one through LookPath and stores
 * either the path or the error in the result, so a failed lookup is no failure of the call.
 * ConstructSSHCommand only builds such a word list, for a local or a remote shell. PATH and the
 * user name are read through operating::System(), which lets them be replaced.
 */
#include "cluster/shell_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mzlog/format.h"
#include "operating/system.h"

namespace orvel::cluster {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Directories are ruled out here because their execute bit means search permission and would
  // pass the check below.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // AT_EACCESS tests the effective user and group, which also decide whether an exec is allowed;
  // the default would test the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

Expected<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const std::string path = operating::System().Getenv("PATH");
  std::size_t start = 0;
  // With <=, a trailing colon still yields its empty entry: for "/a:" the second round starts at
  // 3, the size, and tries ".".
  while (!path.empty() && start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry stands for the working directory.
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += file;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Unexpected(Error(mzlog::Sprintf("exec: %q: executable file not found in $PATH", file), ENOENT));
}

ShellCommand NewShellCommand(Scope scope, std::int64_t content, const std::string& host,
                             const std::vector<std::string>& command) {
  ShellCommand cmd;
  cmd.Scope = scope;
  cmd.Content = content;
  cmd.Host = host;
  cmd.Command.Args = command;
  cmd.CommandString = Join(command);
  // Must come before the lookup, which reads command[0].
  if (command.empty()) {
    cmd.Command.Err = Error("exec: no command");
    return cmd;
  }
  Expected<std::string> path = LookPath(command[0]);
  if (path) {
    cmd.Command.Path = std::move(*path);
  } else {
    cmd.Command.Err = std::move(path.error());
  }
  return cmd;
}

std::vector<std::string> ConstructSSHCommand(bool useLocal, const std::string& host, const std::string& cmd) {
  if (useLocal) return {"bash", "-c", cmd};
  Expected<operating::User> user = operating::System().CurrentUser();
  std::string destination = user ? mzlog::Sprintf("%s@%s", user->Username, host) : host;
  // The shell text stays one word, so ssh hands it to the remote shell as it is.
  return {"ssh", "-o", "StrictHostKeyChecking=accept-new", destination, cmd};
}

}  // namespace orvel::cluster

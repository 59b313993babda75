#include "cmd/orvel/command.h"

#include <cstdlib>
#include <utility>

#include "cmd/orvel/cli_flags.h"
#include "cmd/orvel/shell_quote.h"

namespace orvel::cmd::orvel {
namespace {

using cluster::INCLUDE_MASTER;
using cluster::INCLUDE_MIRRORS;
using cluster::ON_HOSTS;
using cluster::ON_LOCAL;
using enum messageType;

// The report texts stand here, next to the command they belong to; the
// reports fill in the counts, the plural endings and the standby text.
command MakeInit() {
  return command{
      .name = "init",
      .messages =
          {
              {status, "Initializing ORVEL on master host%s and %d segment host%s...\n"},
              {standby, ", standby master host,"},
              {success, "ORVEL initialized successfully on %d out of %d host%s\n"},
              {err, "ORVEL failed to initialize on %d out of %d host%s\n"},
          },
      .whereToRun = ON_HOSTS | INCLUDE_MASTER | INCLUDE_MIRRORS,
      .envVars = {"MZHOME", "ORVEL_HOME", "ORVEL_CONF", "JAVA_HOME"},
      .warn = false,
  };
}

command MakeStart() {
  return command{
      .name = "start",
      .messages =
          {
              {status, "Starting ORVEL on %d segment host%s...\n"},
              {success, "ORVEL started successfully on %d out of %d host%s\n"},
              {err, "ORVEL failed to start on %d out of %d host%s\n"},
          },
      .whereToRun = ON_HOSTS,
      .envVars = {"ORVEL_HOME"},
      .warn = false,
  };
}

command MakeStop() {
  return command{
      .name = "stop",
      .messages =
          {
              {status, "Stopping ORVEL on %d segment host%s...\n"},
              {success, "ORVEL stopped successfully on %d out of %d host%s\n"},
              {err, "ORVEL failed to stop on %d out of %d host%s\n"},
          },
      .whereToRun = ON_HOSTS,
      .envVars = {"ORVEL_HOME"},
      .warn = false,
  };
}

command MakeStatus() {
  return command{
      .name = "status",
      .messages =
          {
              {status, "Checking status of ORVEL servers on %d segment host%s...\n"},
              {success, "ORVEL is running on %d out of %d host%s\n"},
              {err, "ORVEL is not running on %d out of %d host%s\n"},
          },
      .whereToRun = ON_HOSTS,
      .envVars = {"ORVEL_HOME"},
      .warn = false,
  };
}

command MakeSync() {
  return command{
      .name = "sync",
      .messages =
          {
              {status, "Syncing ORVEL configuration files from master host to%s %d segment host%s...\n"},
              {standby, " standby master host and"},
              {success, "ORVEL configs synced successfully on %d out of %d host%s\n"},
              {err, "ORVEL configs failed to sync on %d out of %d host%s\n"},
          },
      .whereToRun = ON_HOSTS | ON_LOCAL | INCLUDE_MIRRORS,
      .envVars = {"ORVEL_CONF"},
      .warn = false,
  };
}

command MakeReset() {
  return command{
      .name = "reset",
      .messages =
          {
              {status, "Resetting ORVEL on master host%s and %d segment host%s...\n"},
              {standby, ", standby master host,"},
              {success, "ORVEL has been reset on %d out of %d host%s\n"},
              {err, "Failed to reset ORVEL on %d out of %d host%s\n"},
              {warning,
               "Ensure your ORVEL cluster is stopped before continuing. This is a destructive action. Press y to "
               "continue:\n"},
          },
      .whereToRun = ON_HOSTS | INCLUDE_MASTER | INCLUDE_MIRRORS,
      .envVars = {"ORVEL_HOME"},
      .warn = true,
  };
}

command MakeRegister() {
  return command{
      .name = "register",
      .messages =
          {
              {status, "Installing ORVEL extension on master host%s and %d segment host%s...\n"},
              {standby, ", standby master host,"},
              {success, "ORVEL extension has been installed on %d out of %d host%s\n"},
              {err, "Failed to install ORVEL extension on %d out of %d host%s\n"},
          },
      .whereToRun = ON_HOSTS | INCLUDE_MASTER | INCLUDE_MIRRORS,
      .envVars = {"MZHOME", "ORVEL_HOME"},
      .warn = false,
  };
}

command MakeRestart() {
  return command{
      .name = "restart",
      .messages =
          {
              {status, "Restarting ORVEL on %d segment host%s...\n"},
              {success, "ORVEL restarted successfully on %d out of %d host%s\n"},
              {err, "ORVEL failed to restart on %d out of %d host%s\n"},
          },
      .whereToRun = ON_HOSTS,
      .envVars = {"ORVEL_HOME"},
      .warn = false,
  };
}

// The prefix assignments, in this order whatever the order of envVars.
constexpr const char* kPrefixVariables[] = {"MZHOME", "ORVEL_CONF", "JAVA_HOME"};

}  // namespace

const std::string& command::Message(messageType key) const {
  static const std::string* const kNone = new std::string();
  auto it = messages.find(key);
  return it == messages.end() ? *kNone : it->second;
}

const command& InitCommand() {
  static const command* const record = new command(MakeInit());
  return *record;
}
const command& StartCommand() {
  static const command* const record = new command(MakeStart());
  return *record;
}
const command& StopCommand() {
  static const command* const record = new command(MakeStop());
  return *record;
}
const command& StatusCommand() {
  static const command* const record = new command(MakeStatus());
  return *record;
}
const command& SyncCommand() {
  static const command* const record = new command(MakeSync());
  return *record;
}
const command& ResetCommand() {
  static const command* const record = new command(MakeReset());
  return *record;
}
const command& RegisterCommand() {
  static const command* const record = new command(MakeRegister());
  return *record;
}
const command& RestartCommand() {
  static const command* const record = new command(MakeRestart());
  return *record;
}

const command* FindCommand(std::string_view word) {
  for (const command* record : {&InitCommand(), &StartCommand(), &StopCommand(), &StatusCommand(), &SyncCommand(),
                                &ResetCommand(), &RegisterCommand(), &RestartCommand()}) {
    if (record->name == word) return record;
  }
  return nullptr;
}

Expected<std::string> validateEnvVar(const std::string& envVariable) {
  // The front end reads its own variables straight from the process
  // environment.
  const char* value = std::getenv(envVariable.c_str());
  if (value == nullptr) return Unexpected(Error(envVariable + " must be set"));
  if (*value == '\0') return Unexpected(Error(envVariable + " cannot be blank"));
  return std::string(value);
}

Expected<inputs> makeValidCliInputs(const command& cmd) {
  inputs validated;
  for (const envVar& name : cmd.envVars) {
    Expected<std::string> value = validateEnvVar(name);
    if (!value) return Unexpected(std::move(value.error()));
    validated.emplace(name, std::move(*value));
  }
  return validated;
}

std::string controlProgramText(const std::string& name, const inputs& validated, bool skipRegister) {
  std::string text;
  for (const char* variable : kPrefixVariables) {
    auto it = validated.find(variable);
    if (it == validated.end()) continue;
    text += variable;
    text += '=';
    text += ShellWord(it->second);
    text += ' ';
  }
  // The program's directory is quoted like the values before it: a blank,
  // a quote or a "$(...)" in the path must reach the host as part of the
  // path, not split it or run on the master and on every host.
  auto home = validated.find("ORVEL_HOME");
  if (home != validated.end()) text += ShellWord(home->second);
  text += "/bin/orvel ";
  text += name;
  if (name == "reset") text += " --force";
  if (name == "init" && skipRegister) text += " --skip-register";
  return text;
}

std::string syncText(const std::string& orvelConf, const std::string& host, bool deleteExtraneous) {
  const std::string conf = EscapeForSingleQuotes(orvelConf);
  std::string text = "rsync -az";
  if (deleteExtraneous) text += " --delete";
  text += " -e 'ssh -o StrictHostKeyChecking=accept-new'";
  for (const char* dir : {"/conf", "/lib", "/servers"}) {
    text += " '" + conf + dir + "'";
  }
  text += " '" + EscapeForSingleQuotes(host) + ":" + conf + "'";
  return text;
}

Expected<cluster::PerHostText> command::GetFunctionToExecute() const {
  Expected<inputs> validated = makeValidCliInputs(*this);
  if (!validated) return Unexpected(std::move(validated.error()));
  if (name == "sync") {
    return cluster::PerHostText{[conf = (*validated)["ORVEL_CONF"], deleteExtraneous = DeleteOnSync](
                                    const std::string& host) { return syncText(conf, host, deleteExtraneous); }};
  }
  return cluster::PerHostText{
      [text = controlProgramText(name, *validated, SkipRegisterOnInit)](const std::string&) { return text; }};
}

}  // namespace orvel::cmd::orvel

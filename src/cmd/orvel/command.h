// The record of one cluster subcommand: its word, the texts of its reports
// and prompt, the hosts its command list covers, the environment it needs
// and whether it asks for confirmation; the eight records; the check of the
// environment; and the host command generator built from a record.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster/generators.h"
#include "cluster/scope.h"
#include "operating/error.h"

namespace orvel::cmd::orvel {

using commandName = std::string;
using envVar = std::string;

// The keys of a record's message table.
enum class messageType : std::int64_t {
  success = 0,  // the result line when no host failed
  status = 1,   // the progress line before the run
  err = 2,      // the result line when some host failed
  warning = 3,  // the confirmation prompt
  standby = 4,  // the standby master's part of the progress line
};

// The validated environment: one non-empty value per name of a record's
// envVars.
using inputs = std::unordered_map<envVar, std::string>;

struct command {
  commandName name;
  // Every record has success, status and err; warning and standby only where
  // the command uses them (the reports test for standby).
  std::unordered_map<messageType, std::string> messages;
  cluster::Scope whereToRun = 0;
  std::vector<envVar> envVars;  // in the order they are checked
  bool warn = false;

  // The text for `key`, or the empty text when the table has none.
  const std::string& Message(messageType key) const;
  bool HasMessage(messageType key) const { return messages.contains(key); }

  // Checks the environment (at the time of the call, with the switches
  // SkipRegisterOnInit and DeleteOnSync as they are now) and returns the
  // generator that gives each host its command text; the generator keeps
  // what it needs and reads nothing later. The error names the first
  // missing or blank variable.
  //
  // Values from the environment and host names go into the texts so that
  // the shell takes them byte for byte: a value that is a plain shell word
  // stands unchanged, any other is single-quoted; inside the single quotes
  // of the sync text a single quote is written '\''.
  [[nodiscard]] Expected<cluster::PerHostText> GetFunctionToExecute() const;

  // When `warn` is set, asks for confirmation on `input` (the prompt goes to
  // `outFd`) and returns "orvel <name> cancelled" unless the answer is "y".
  // Otherwise returns at once and reads and writes nothing.
  [[nodiscard]] MaybeError Warn(std::istream& input, int outFd = STDOUT_FILENO) const;
};

// The eight records, made on first use and never changed.
const command& InitCommand();
const command& StartCommand();
const command& StopCommand();
const command& StatusCommand();
const command& SyncCommand();
const command& ResetCommand();
const command& RegisterCommand();
const command& RestartCommand();

// The record whose name is `word`, or null.
const command* FindCommand(std::string_view word);

// The value of `envVariable` in the process environment, unchanged; the
// error "<name> must be set" when it is absent, "<name> cannot be blank"
// when it is empty.
[[nodiscard]] Expected<std::string> validateEnvVar(const std::string& envVariable);

// validateEnvVar for each of cmd.envVars in order; the first failure is
// returned and later names are not looked at.
[[nodiscard]] Expected<inputs> makeValidCliInputs(const command& cmd);

// The command text that every host but sync's gets: the MZHOME=, ORVEL_CONF=
// and JAVA_HOME= assignments for the variables in `validated` (in that fixed
// order), "<ORVEL_HOME>/bin/orvel <name>", " --force" for reset and
// " --skip-register" for init when `skipRegister` is set. Every value,
// ORVEL_HOME's included, goes in as ShellWord makes it: unchanged when it is
// a plain shell word, in single quotes otherwise.
std::string controlProgramText(const std::string& name, const inputs& validated, bool skipRegister);

// The rsync invocation that copies <conf>/conf, <conf>/lib and <conf>/servers
// of the master to `host`:<conf>, with --delete when `deleteExtraneous`.
std::string syncText(const std::string& orvelConf, const std::string& host, bool deleteExtraneous);

}  // namespace orvel::cmd::orvel

// The record of one cluster subcommand: its word and one-line description,
// its flags, the texts of its reports and prompt, the hosts its command list
// covers, the environment it needs and whether it asks for confirmation; the
// check of the environment; and the host command generator built from a
// record. The records themselves are the rows of command_table.h.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cluster/generators.h"
#include "cluster/scope.h"
#include "cmd/orvel/fixed_list.h"
#include "operating/error.h"

namespace orvel::cmd::orvel {

// A record's texts live in the constant table, for the whole run.
using commandName = std::string_view;
using envVar = std::string_view;

// The keys of a record's message table.
enum class messageType : std::int64_t {
  success = 0,  // the result line when no host failed
  status = 1,   // the progress line before the run
  err = 2,      // the result line when some host failed
  warning = 3,  // the confirmation prompt
  standby = 4,  // the standby master's part of the progress line
};

// A record's message table: one text per key of messageType, in the order
// of the keys. No message of the tool is empty, so the empty text stands for
// an absent key.
struct MessageTable {
  std::string_view success;
  std::string_view status;
  std::string_view err;
  std::string_view warning;
  std::string_view standby;

  // The text for `key`, or the empty text when the table has none.
  constexpr std::string_view operator[](messageType key) const {
    switch (key) {
      case messageType::success:
        return success;
      case messageType::status:
        return status;
      case messageType::err:
        return err;
      case messageType::warning:
        return warning;
      case messageType::standby:
        return standby;
    }
    return {};
  }
  constexpr bool contains(messageType key) const { return !(*this)[key].empty(); }
};

// A boolean flag of one subcommand (default false), besides the help flag
// that the parser gives every command.
struct CommandFlag {
  std::string_view name;   // the long form, --name
  char shorthand = '\0';   // the one-letter form, -s; '\0' for none
  std::string_view usage;  // its line in the "Flags:" block
  bool* value = nullptr;   // the process-wide switch the parser sets (cli_flags.h)
};

// The validated environment: one non-empty value per name of a record's
// envVars.
using inputs = std::unordered_map<std::string, std::string>;

struct command {
  commandName name;              // the subcommand's word, and the word the host program gets
  std::string_view description;  // the parser entry's one-line description
  FixedList<CommandFlag, 4> flags;
  // Every record has success, status and err; warning exactly when `warn`
  // is set, standby only where the progress line names the standby master
  // (the reports test for it).
  MessageTable messages;
  cluster::Scope whereToRun = 0;
  FixedList<envVar, 4> envVars;  // in the order they are checked
  bool warn = false;

  // The text for `key`, or the empty text when the table has none.
  constexpr std::string_view Message(messageType key) const { return messages[key]; }
  constexpr bool HasMessage(messageType key) const { return messages.contains(key); }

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
std::string controlProgramText(commandName name, const inputs& validated, bool skipRegister);

// The rsync invocation that copies <conf>/conf, <conf>/lib and <conf>/servers
// of the master to `host`:<conf>, with --delete when `deleteExtraneous`.
std::string syncText(const std::string& orvelConf, const std::string& host, bool deleteExtraneous);

}  // namespace orvel::cmd::orvel

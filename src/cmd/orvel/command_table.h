// The cluster subcommands, each described once: one row per command with
// its word, its one-line description, its flags, its report and prompt
// texts, its scope, the variables it needs and whether it asks first. The
// parser entries are bound from these rows (cmd/root/root.cpp), the run
// hooks take them as their records (cmd/cluster/hooks.h), and the checks of
// the bash completion and the manual page walk the tree made from them
// (cmd/root/tree_docs_test.cpp). A new subcommand is a new row here, an
// entry in completion/orvel and one in doc/orvel.1; the checks say where
// one is missing.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "cluster/scope.h"
#include "cmd/orvel/cli_flags.h"
#include "cmd/orvel/command.h"

namespace orvel::cmd::orvel {

// In the order the parser entries are added; every listing sorts them by
// word. The report texts are formats: the reports fill in the counts, the
// plural endings and the standby text.
inline constexpr command kCommands[] = {
    {
        .name = "init",
        .description = "Initialize the ORVEL server instance and install ORVEL extension under $MZHOME on master, "
                       "standby master, and all segment hosts. Use --skip-register to skip ORVEL extension "
                       "installation",
        .flags = {{"skip-register", 's', "skips ORVEL extension installation during the ORVEL initialization process",
                   &SkipRegisterOnInit}},
        .messages =
            {
                .success = "ORVEL initialized successfully on %d out of %d host%s\n",
                .status = "Initializing ORVEL on master host%s and %d segment host%s...\n",
                .err = "ORVEL failed to initialize on %d out of %d host%s\n",
                .standby = ", standby master host,",
            },
        .whereToRun = cluster::ON_HOSTS | cluster::INCLUDE_MASTER | cluster::INCLUDE_MIRRORS,
        .envVars = {"MZHOME", "ORVEL_HOME", "ORVEL_CONF", "JAVA_HOME"},
        .warn = false,
    },
    {
        .name = "start",
        .description = "Start the ORVEL server instances on all segment hosts",
        .messages =
            {
                .success = "ORVEL started successfully on %d out of %d host%s\n",
                .status = "Starting ORVEL on %d segment host%s...\n",
                .err = "ORVEL failed to start on %d out of %d host%s\n",
            },
        .whereToRun = cluster::ON_HOSTS,
        .envVars = {"ORVEL_HOME"},
        .warn = false,
    },
    {
        .name = "stop",
        .description = "Stop the ORVEL server instances on all segment hosts",
        .messages =
            {
                .success = "ORVEL stopped successfully on %d out of %d host%s\n",
                .status = "Stopping ORVEL on %d segment host%s...\n",
                .err = "ORVEL failed to stop on %d out of %d host%s\n",
            },
        .whereToRun = cluster::ON_HOSTS,
        .envVars = {"ORVEL_HOME"},
        .warn = false,
    },
    {
        .name = "status",
        .description = "Get status of ORVEL servers on all segment hosts",
        .messages =
            {
                .success = "ORVEL is running on %d out of %d host%s\n",
                .status = "Checking status of ORVEL servers on %d segment host%s...\n",
                .err = "ORVEL is not running on %d out of %d host%s\n",
            },
        .whereToRun = cluster::ON_HOSTS,
        .envVars = {"ORVEL_HOME"},
        .warn = false,
    },
    {
        .name = "sync",
        .description = "Sync ORVEL configs from master to standby master and all segment hosts. Use --delete to delete "
                       "extraneous remote files",
        .flags = {{"delete", 'd', "delete extraneous files on remote host", &DeleteOnSync}},
        .messages =
            {
                .success = "ORVEL configs synced successfully on %d out of %d host%s\n",
                .status = "Syncing ORVEL configuration files from master host to%s %d segment host%s...\n",
                .err = "ORVEL configs failed to sync on %d out of %d host%s\n",
                .standby = " standby master host and",
            },
        .whereToRun = cluster::ON_HOSTS | cluster::ON_LOCAL | cluster::INCLUDE_MIRRORS,
        .envVars = {"ORVEL_CONF"},
        .warn = false,
    },
    {
        .name = "reset",
        .description = "Reset ORVEL (undo initialization) on all segment hosts",
        .messages =
            {
                .success = "ORVEL has been reset on %d out of %d host%s\n",
                .status = "Resetting ORVEL on master host%s and %d segment host%s...\n",
                .err = "Failed to reset ORVEL on %d out of %d host%s\n",
                .warning = "Ensure your ORVEL cluster is stopped before continuing. This is a destructive action. "
                           "Press y to continue:\n",
                .standby = ", standby master host,",
            },
        .whereToRun = cluster::ON_HOSTS | cluster::INCLUDE_MASTER | cluster::INCLUDE_MIRRORS,
        .envVars = {"ORVEL_HOME"},
        .warn = true,
    },
    {
        .name = "register",
        .description = "Install ORVEL extension under $MZHOME on all segment hosts",
        .messages =
            {
                .success = "ORVEL extension has been installed on %d out of %d host%s\n",
                .status = "Installing ORVEL extension on master host%s and %d segment host%s...\n",
                .err = "Failed to install ORVEL extension on %d out of %d host%s\n",
                .standby = ", standby master host,",
            },
        .whereToRun = cluster::ON_HOSTS | cluster::INCLUDE_MASTER | cluster::INCLUDE_MIRRORS,
        .envVars = {"MZHOME", "ORVEL_HOME"},
        .warn = false,
    },
    {
        .name = "restart",
        .description = "Restart the ORVEL server on all segment hosts",
        .messages =
            {
                .success = "ORVEL restarted successfully on %d out of %d host%s\n",
                .status = "Restarting ORVEL on %d segment host%s...\n",
                .err = "ORVEL failed to restart on %d out of %d host%s\n",
            },
        .whereToRun = cluster::ON_HOSTS,
        .envVars = {"ORVEL_HOME"},
        .warn = false,
    },
};

namespace detail {

// What every row must hold for the parser, the reports and the prompt to
// work with it, checked while compiling: a row that lacks a part stops the
// build at the line that names it.
consteval bool EveryRowIsComplete() {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    const command& row = kCommands[i];
    if (row.name.empty() || row.description.empty()) throw "a row without its word or description";
    for (std::size_t j = 0; j < i; ++j) {
      if (kCommands[j].name == row.name) throw "two rows with one word";
    }
    for (messageType key : {messageType::success, messageType::status, messageType::err}) {
      if (!row.HasMessage(key)) throw "a row without its success, status or err text";
    }
    if (row.HasMessage(messageType::warning) != row.warn) throw "a warning text without warn, or warn without it";
    for (const CommandFlag& flag : row.flags) {
      // The parser gives every command -h, --help of its own.
      if (flag.name.empty() || flag.name == "help" || flag.shorthand == 'h') throw "a flag that the parser has";
      for (const CommandFlag& other : row.flags) {
        if (&other == &flag) break;
        if (other.name == flag.name) throw "two flags with one name";
        if (flag.shorthand != '\0' && other.shorthand == flag.shorthand) throw "two flags with one letter";
      }
    }
  }
  return true;
}

}  // namespace detail
static_assert(detail::EveryRowIsComplete());

// The record whose name is `word`, or null.
constexpr const command* FindCommand(std::string_view word) {
  for (const command& record : kCommands) {
    if (record.name == word) return &record;
  }
  return nullptr;
}

// The record of `word`, looked up while compiling: a word that names no row
// does not compile. For code and tests that name one command.
consteval const command& Record(std::string_view word) {
  for (const command& record : kCommands) {
    if (record.name == word) return record;
  }
  throw "no row of kCommands has this word";
}

// The records by the names the rest of the system gives them.
inline constexpr const command& InitCommand = Record("init");
inline constexpr const command& StartCommand = Record("start");
inline constexpr const command& StopCommand = Record("stop");
inline constexpr const command& StatusCommand = Record("status");
inline constexpr const command& SyncCommand = Record("sync");
inline constexpr const command& ResetCommand = Record("reset");
inline constexpr const command& RegisterCommand = Record("register");
inline constexpr const command& RestartCommand = Record("restart");

}  // namespace orvel::cmd::orvel

#include "cmd/orvel/command.h"

#include <cstdlib>
#include <utility>

#include "cmd/orvel/cli_flags.h"
#include "cmd/orvel/shell_quote.h"

namespace orvel::cmd::orvel {
namespace {

// The prefix assignments, in this order whatever the order of envVars.
constexpr const char* kPrefixVariables[] = {"MZHOME", "ORVEL_CONF", "JAVA_HOME"};

}  // namespace

Expected<std::string> validateEnvVar(const std::string& envVariable) {
  // The front end reads its own variables straight from the process
  // environment.
  const char* value = std::getenv(envVariable.c_str());
  if (value == nullptr) return Unexpected(Error(envVariable + " must be set"));
  // Only the empty string counts as blank; a value of one space passes and is kept as it is.
  if (*value == '\0') return Unexpected(Error(envVariable + " cannot be blank"));
  // Copied, because getenv's pointer may be invalidated by a later change to the environment.
  return std::string(value);
}

Expected<inputs> makeValidCliInputs(const command& cmd) {
  inputs validated;
  for (envVar name : cmd.envVars) {
    Expected<std::string> value = validateEnvVar(std::string(name));
    if (!value) return Unexpected(std::move(value.error()));
    validated.emplace(name, std::move(*value));
  }
  return validated;
}

std::string controlProgramText(commandName name, const inputs& validated, bool skipRegister) {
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
  // Escaped once, then placed inside four pairs of single quotes: /it's becomes /it'\''s, and the
  // first source '/it'\''s/conf'.
  const std::string conf = EscapeForSingleQuotes(orvelConf);
  std::string text = "rsync -az";
  if (deleteExtraneous) text += " --delete";
  // The quotes make the ssh command a single argument of -e. With accept-new, ssh stores an
  // unknown host's key without asking but still refuses a changed one.
  text += " -e 'ssh -o StrictHostKeyChecking=accept-new'";
  // No trailing slash on the sources: rsync then copies the directories themselves, so /c/conf
  // arrives as conf inside the destination /c.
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
    // The lookup finds a value because sync's record lists ORVEL_CONF and the check above passed.
    return cluster::PerHostText{[conf = (*validated)["ORVEL_CONF"], deleteExtraneous = DeleteOnSync](
                                    const std::string& host) { return syncText(conf, host, deleteExtraneous); }};
  }
  // The text is composed here, while the capture is initialised, and not per host. The skip switch
  // is passed for every command, but only init acts on it.
  return cluster::PerHostText{
      [text = controlProgramText(name, *validated, SkipRegisterOnInit)](const std::string&) { return text; }};
}

}  // namespace orvel::cmd::orvel

#include "cmd/orvel/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvel/cli_flags.h"
#include "cmd/orvel/command_table.h"
#include "cmd/orvel/shell_quote.h"
#include "support/env_guard.h"
#include "support/run.h"

namespace orvel::cmd::orvel {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// The union of the envVars of all eight records. A variable that a record newly requires belongs
// here too, or a value from the developer's own environment could decide a test.
constexpr const char* kVariables[] = {"MZHOME", "ORVEL_HOME", "ORVEL_CONF", "JAVA_HOME"};

// Every variable the records read starts out unset, and both switches off.
class CommandRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset rather than empty, because the two give different errors: "must be set" against
    // "cannot be blank".
    for (const char* name : kVariables) env_.Unset(name);
    SkipRegisterOnInit = false;
    DeleteOnSync = false;
  }
  void TearDown() override {
    // The switches are plain globals, so a value left on would carry over to whichever test runs
    // next in this process.
    SkipRegisterOnInit = false;
    DeleteOnSync = false;
  }

  testing::EnvGuard env_;
};

TEST_F(CommandRecordTest, TheEightRecords) {
  using enum messageType;
  struct Case {
    const char* name;
    int scope;
    std::vector<std::string> envVars;
    bool warn;
    bool hasStandby;
  };
  // In the table's order, which is the order the parser entries are added.
  const Case cases[] = {
      {"init", 11, {"MZHOME", "ORVEL_HOME", "ORVEL_CONF", "JAVA_HOME"}, false, true},
      {"start", 1, {"ORVEL_HOME"}, false, false},
      {"stop", 1, {"ORVEL_HOME"}, false, false},
      {"status", 1, {"ORVEL_HOME"}, false, false},
      {"sync", 13, {"ORVEL_CONF"}, false, true},
      {"reset", 11, {"ORVEL_HOME"}, true, true},
      {"register", 11, {"MZHOME", "ORVEL_HOME"}, false, true},
      {"restart", 1, {"ORVEL_HOME"}, false, false},
  };
  ASSERT_EQ(std::size(kCommands), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const command& record = kCommands[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(record.name, c.name);
    EXPECT_EQ(record.whereToRun, c.scope);
    EXPECT_EQ(std::vector<std::string>(record.envVars.begin(), record.envVars.end()), c.envVars);
    EXPECT_EQ(record.warn, c.warn);
    EXPECT_EQ(FindCommand(c.name), &record);
    for (messageType key : {success, status, err}) EXPECT_TRUE(record.HasMessage(key));
    EXPECT_EQ(record.HasMessage(standby), c.hasStandby);
    EXPECT_EQ(record.HasMessage(warning), c.warn);
  }
  EXPECT_EQ(FindCommand("Start"), nullptr);
  EXPECT_EQ(ResetCommand.Message(warning),
            "Ensure your ORVEL cluster is stopped before continuing. This is a destructive action. Press y to "
            "continue:\n");
}

TEST_F(CommandRecordTest, EnvironmentCheckStopsAtTheFirstMissingOrBlankVariable) {
  struct Case {
    const char* label;
    const command& record;
    Env env;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"init, nothing set", InitCommand, {}, "MZHOME must be set"},
      {"init, only MZHOME", InitCommand, {{"MZHOME", "/mz"}}, "ORVEL_HOME must be set"},
      {"init, blank before unset",
       InitCommand,
       {{"MZHOME", "/mz"}, {"ORVEL_HOME", ""}},
       "ORVEL_HOME cannot be blank"},
      {"init, JAVA_HOME last",
       InitCommand,
       {{"MZHOME", "/mz"}, {"ORVEL_HOME", "/o"}, {"ORVEL_CONF", "/c"}},
       "JAVA_HOME must be set"},
      {"start, blank", StartCommand, {{"ORVEL_HOME", ""}}, "ORVEL_HOME cannot be blank"},
      {"start, a blank is a value", StartCommand, {{"ORVEL_HOME", " "}}, ""},
      {"register, MZHOME first", RegisterCommand, {{"MZHOME", ""}}, "MZHOME cannot be blank"},
      {"sync needs only ORVEL_CONF", SyncCommand, {{"ORVEL_CONF", "/c"}}, ""},
      {"sync without ORVEL_CONF", SyncCommand, {{"ORVEL_HOME", "/o"}}, "ORVEL_CONF must be set"},
      {"reset needs only ORVEL_HOME", ResetCommand, {{"ORVEL_HOME", "/o"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::EnvGuard local;
    local.SetAll(c.env);
    Expected<inputs> validated = makeValidCliInputs(c.record);
    Expected<cluster::PerHostText> generator = c.record.GetFunctionToExecute();
    if (c.error.empty()) {
      ASSERT_TRUE(validated.has_value()) << validated.error().Text();
      EXPECT_EQ(validated->size(), c.record.envVars.size());
      EXPECT_TRUE(generator.has_value());
    } else {
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error().Text(), c.error);
      ASSERT_FALSE(generator.has_value());
      EXPECT_EQ(generator.error().Text(), c.error);
    }
  }
  env_.Set("ORVEL_HOME", " /with blanks ");
  Expected<std::string> value = validateEnvVar("ORVEL_HOME");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, " /with blanks ");  // not trimmed
}

TEST_F(CommandRecordTest, ControlProgramTexts) {
  const Env all = {{"MZHOME", "/usr/local/mzdb"},
                   {"ORVEL_HOME", "/usr/local/orvel"},
                   {"ORVEL_CONF", "/home/mzadmin/orvel"},
                   {"JAVA_HOME", "/usr/lib/jvm/java-11"}};
  struct Case {
    const char* label;
    const command& record;
    Env env;
    bool skipRegister;
    std::string text;
  };
  const Case cases[] = {
      {"init", InitCommand, all, false,
       "MZHOME=/usr/local/mzdb ORVEL_CONF=/home/mzadmin/orvel JAVA_HOME=/usr/lib/jvm/java-11 "
       "/usr/local/orvel/bin/orvel init"},
      {"init -s", InitCommand, all, true,
       "MZHOME=/usr/local/mzdb ORVEL_CONF=/home/mzadmin/orvel JAVA_HOME=/usr/lib/jvm/java-11 "
       "/usr/local/orvel/bin/orvel init --skip-register"},
      {"register takes only its own variables", RegisterCommand, all, true,
       "MZHOME=/usr/local/mzdb /usr/local/orvel/bin/orvel register"},
      {"reset", ResetCommand, all, true, "/usr/local/orvel/bin/orvel reset --force"},
      {"start", StartCommand, all, true, "/usr/local/orvel/bin/orvel start"},
      {"stop", StopCommand, all, true, "/usr/local/orvel/bin/orvel stop"},
      {"status", StatusCommand, all, true, "/usr/local/orvel/bin/orvel status"},
      {"restart", RestartCommand, all, true, "/usr/local/orvel/bin/orvel restart"},
      {"a trailing slash stays", StartCommand, {{"ORVEL_HOME", "/opt/orvel/"}}, false, "/opt/orvel//bin/orvel start"},
      {"values that the shell would change are quoted",
       InitCommand,
       {{"MZHOME", "/opt/my mz"}, {"ORVEL_HOME", "/o"}, {"ORVEL_CONF", "/it's"}, {"JAVA_HOME", "$HOME/j;x"}},
       false,
       "MZHOME='/opt/my mz' ORVEL_CONF='/it'\\''s' JAVA_HOME='$HOME/j;x' /o/bin/orvel init"},
      // The program's directory is quoted like the other values: it reaches
      // the host byte for byte, and nothing in it runs anywhere.
      {"the program's directory is quoted too",
       RestartCommand,
       {{"ORVEL_HOME", "$HOME/orvel"}},
       false,
       "'$HOME/orvel'/bin/orvel restart"},
      {"a blank in the program's directory", StartCommand, {{"ORVEL_HOME", "/opt/orvel 5"}}, false,
       "'/opt/orvel 5'/bin/orvel start"},
      {"a quote in the program's directory", ResetCommand, {{"ORVEL_HOME", "/it's"}}, false,
       "'/it'\\''s'/bin/orvel reset --force"},
      {"every value quoted, in order",
       RegisterCommand,
       {{"MZHOME", "/m z"}, {"ORVEL_HOME", "/o;x"}},
       false,
       "MZHOME='/m z' '/o;x'/bin/orvel register"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::EnvGuard local;
    local.SetAll(c.env);
    SkipRegisterOnInit = c.skipRegister;
    Expected<cluster::PerHostText> generator = c.record.GetFunctionToExecute();
    ASSERT_TRUE(generator.has_value()) << generator.error().Text();
    // Every host receives the same text.
    EXPECT_EQ(generator->Fn("sdw1"), c.text);
    EXPECT_EQ(generator->Fn("other-host"), c.text);
  }
}

TEST_F(CommandRecordTest, SyncTexts) {
  struct Case {
    const char* label;
    std::string conf;
    std::string host;
    bool deleteExtraneous;
    std::string text;
  };
  // Calls the builder with plain arguments, so neither the environment nor DeleteOnSync matters
  // here. In the host o'brien the quote closes the string, \' adds a literal quote and the next
  // quote reopens it, giving 'o'\''brien:/c' as one word.
  const Case cases[] = {
      {"plain", "/home/mzadmin/orvel", "sdw1", false,
       "rsync -az -e 'ssh -o StrictHostKeyChecking=accept-new' '/home/mzadmin/orvel/conf' '/home/mzadmin/orvel/lib' "
       "'/home/mzadmin/orvel/servers' 'sdw1:/home/mzadmin/orvel'"},
      {"delete", "/c", "smdw", true,
       "rsync -az --delete -e 'ssh -o StrictHostKeyChecking=accept-new' '/c/conf' '/c/lib' '/c/servers' 'smdw:/c'"},
      {"a quote in the host", "/c", "o'brien", false,
       "rsync -az -e 'ssh -o StrictHostKeyChecking=accept-new' '/c/conf' '/c/lib' '/c/servers' 'o'\\''brien:/c'"},
      {"a quote in the directory", "/it's", "h", false,
       "rsync -az -e 'ssh -o StrictHostKeyChecking=accept-new' '/it'\\''s/conf' '/it'\\''s/lib' '/it'\\''s/servers' "
       "'h:/it'\\''s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(syncText(c.conf, c.host, c.deleteExtraneous), c.text);
  }
}

TEST_F(CommandRecordTest, GeneratorKeepsWhatItReadWhenItWasBuilt) {
  env_.Set("ORVEL_CONF", "/c");
  env_.Set("ORVEL_HOME", "/o");
  DeleteOnSync = true;
  Expected<cluster::PerHostText> sync = SyncCommand.GetFunctionToExecute();
  ASSERT_TRUE(sync.has_value());
  Expected<cluster::PerHostText> start = StartCommand.GetFunctionToExecute();
  ASSERT_TRUE(start.has_value());

  DeleteOnSync = false;
  env_.Set("ORVEL_CONF", "/changed");
  env_.Unset("ORVEL_HOME");
  EXPECT_EQ(sync->Fn("sdw2"),
            "rsync -az --delete -e 'ssh -o StrictHostKeyChecking=accept-new' '/c/conf' '/c/lib' '/c/servers' "
            "'sdw2:/c'");
  EXPECT_EQ(start->Fn("sdw2"), "/o/bin/orvel start");
}

// Needs no fixture: ShellWord gets its value as an argument, and no test state is touched.
TEST(ShellQuote, PlainWordsStandAndOthersAreQuoted) {
  struct Case {
    std::string value;
    std::string word;
  };
  // The first value holds the punctuation that may stand bare. A tilde forces quotes even in the
  // middle, as in a:~/b, because bash also expands one after a colon in an assignment. For a value
  // of two quotes, each becomes '\'' between the outer pair, ten characters in all.
  const Case cases[] = {
      {"/usr/local/mzdb-6.25_x86/a.b:c@d%e+f,g", "/usr/local/mzdb-6.25_x86/a.b:c@d%e+f,g"},
      {"/with space", "'/with space'"},
      {"it's", "'it'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"~/x", "'~/x'"},
      {"a:~/b", "'a:~/b'"},
      {"$(id)", "'$(id)'"},
      {"`id`;x&y|z", "'`id`;x&y|z'"},
      {"*?[a]{b,c}", "'*?[a]{b,c}'"},
      {"tab\there", "'tab\there'"},
      {"line\nfeed", "'line\nfeed'"},
      {"back\\slash\"", "'back\\slash\"'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ShellWord(c.value), c.word);
  }
}

// The quoting is only right if a real shell gives the values back byte for
// byte: run the composed texts through bash with a control program and an
// rsync that print what they received.
class RealShellTest : public CommandRecordTest {
 protected:
  // NUL-separated fields as the stand-ins print them.
  static std::vector<std::string> Fields(const std::string& out) {
    std::vector<std::string> fields;
    std::string current;
    for (char c : out) {
      // A field is stored only when its NUL arrives, so empty fields are kept and text after the
      // last NUL is dropped.
      if (c == '\0') {
        fields.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    return fields;
  }

  testing::TempDir dir_;
};

// Each value but the first holds something a shell could split, expand or run. The touch commands
// would leave a file named pwned in the working directory, which the tests look for afterwards.
// Keep new values non-empty, since validateEnvVar refuses an empty one, and free of NUL, which an
// environment variable cannot hold and Fields uses as separator.
const std::vector<std::string> kAwkwardValues = {
    "/plain/path", "/with space/x", "/it's/x",   "$(touch pwned)", "`touch pwned`", "a;touch pwned", "~/tilde:~/again",
    "*",           "tab\tx",        "new\nline", "back\\slash",    "quote\"d",      "-leading-dash", "a&b|c>d<e",
    "!bang",       "#hash",         "{a,b}",     "caf\xc3\xa9",
};

TEST_F(RealShellTest, ControlProgramReceivesTheValuesUnchanged) {
  const std::string home = dir_.Path() + "/orvel-home";
  std::filesystem::create_directories(home + "/bin");
  testing::WriteFileOrDie(home + "/bin/orvel",
                          "#!/bin/bash\n"
                          "printf '%s\\0' \"$@\" \"$MZHOME\" \"$ORVEL_CONF\" \"$JAVA_HOME\"\n",
                          0755);
  for (std::size_t i = 0; i < kAwkwardValues.size(); ++i) {
    const std::string& value = kAwkwardValues[i];
    const std::string& other = kAwkwardValues[(i + 1) % kAwkwardValues.size()];
    SCOPED_TRACE(value);
    env_.Set("MZHOME", value);
    env_.Set("ORVEL_HOME", home);
    env_.Set("ORVEL_CONF", other);
    env_.Set("JAVA_HOME", value + other);
    SkipRegisterOnInit = true;
    Expected<cluster::PerHostText> generator = InitCommand.GetFunctionToExecute();
    ASSERT_TRUE(generator.has_value());
    testing::RunOptions options;
    options.WorkDir = dir_.Path();
    options.Env = {{"MZHOME", std::nullopt}, {"ORVEL_CONF", std::nullopt}, {"JAVA_HOME", std::nullopt}};
    testing::RunResult run = testing::Run({"bash", "-c", generator->Fn("sdw1")}, options);
    ASSERT_EQ(run.ExitStatus, 0) << run.Stderr;
    EXPECT_THAT(Fields(run.Stdout), ::testing::ElementsAre("init", "--skip-register", value, other, value + other));
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(dir_.Path() + "/pwned"), "");
  EXPECT_NE(::access((dir_.Path() + "/pwned").c_str(), F_OK), 0) << "a value was run as a command";
}

// The program that runs is the one under ORVEL_HOME, whatever that path
// holds: each awkward value names a directory with a control program of
// its own, which reports its own path.
TEST_F(RealShellTest, ProgramUnderAnyOrvelHomeIsTheOneThatRuns) {
  const std::string program =
      "#!/bin/bash\n"
      "printf '%s\\0' \"$0\" \"$@\"\n";
  for (std::size_t i = 0; i < kAwkwardValues.size(); ++i) {
    const std::string home = dir_.Path() + "/h" + std::to_string(i) + kAwkwardValues[i];
    SCOPED_TRACE(home);
    std::filesystem::create_directories(home + "/bin");
    testing::WriteFileOrDie(home + "/bin/orvel", program, 0755);
    env_.Set("ORVEL_HOME", home);
    Expected<cluster::PerHostText> generator = StopCommand.GetFunctionToExecute();
    ASSERT_TRUE(generator.has_value());
    testing::RunOptions options;
    options.WorkDir = dir_.Path();
    testing::RunResult run = testing::Run({"bash", "-c", generator->Fn("sdw1")}, options);
    ASSERT_EQ(run.ExitStatus, 0) << run.Stderr;
    EXPECT_THAT(Fields(run.Stdout), ::testing::ElementsAre(home + "/bin/orvel", "stop"));
  }
  EXPECT_NE(::access((dir_.Path() + "/pwned").c_str(), F_OK), 0) << "a value was run as a command";
}

TEST_F(RealShellTest, RsyncReceivesTheWordsUnchanged) {
  std::filesystem::create_directories(dir_.Path() + "/bin");
  // Prints only its arguments, so the test needs no rsync, network or remote host.
  testing::WriteFileOrDie(dir_.Path() + "/bin/rsync", "#!/bin/bash\nprintf '%s\\0' \"$@\"\n", 0755);
  testing::RunOptions options;
  options.WorkDir = dir_.Path();
  // The script's directory comes first in PATH, so bash finds it before an installed rsync.
  options.Env = {{"PATH", dir_.Path() + "/bin:/usr/bin:/bin"}};
  for (const std::string& value : kAwkwardValues) {
    SCOPED_TRACE(value);
    // The prefix keeps the host's name recognisable while the awkward characters follow it, as in
    // host$(touch pwned).
    const std::string host = "host" + value;
    testing::RunResult run = testing::Run({"bash", "-c", syncText(value, host, true)}, options);
    ASSERT_EQ(run.ExitStatus, 0) << run.Stderr;
    // Eight arguments, with the shell's quotes gone: the ssh command is one of them, and host and
    // directory share the last.
    EXPECT_THAT(Fields(run.Stdout),
                ::testing::ElementsAre("-az", "--delete", "-e", "ssh -o StrictHostKeyChecking=accept-new",
                                       value + "/conf", value + "/lib", value + "/servers", host + ":" + value));
  }
  EXPECT_NE(::access((dir_.Path() + "/pwned").c_str(), F_OK), 0) << "a value was run as a command";
}

}  // namespace
}  // namespace orvel::cmd::orvel

/*
 * Tests which entry supplies the password and when a file is refused. The table test passes text
 * straight to FindPassword, while the fixture's tests call LookupPassword on files in a temporary
 * directory. The fixture replaces the environment and the current user, so the developer's own
 * password file plays no part, and captures standard error to check the warnings.
 */
#include "dbconn/pgpass.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/run.h"
#include "support/system_override.h"

namespace orvel::dbconn {
namespace {

TEST(PasswordFile, MatchingLines) {
  struct Case {
    std::string name, content;
    std::optional<std::string> password;
  } cases[] = {
      {"exact", "db1:5432:postgres:admin:s3cret\n", "s3cret"},
      {"four stars match anything", "*:*:*:*:any\n", "any"},
      {"first match wins", "*:*:*:admin:first\ndb1:5432:postgres:admin:second\n", "first"},
      {"no match",
       "db2:5432:postgres:admin:x\ndb1:5433:postgres:admin:x\ndb1:5432:other:admin:x\n"
       "db1:5432:postgres:root:x\n",
       std::nullopt},
      {"four fields skipped", "db1:5432:postgres:admin\n*:*:*:*:later\n", "later"},
      {"six fields skipped", "db1:5432:postgres:admin:pw:extra\n*:*:*:*:later\n", "later"},
      {"comment skipped", "#db1:5432:postgres:admin:commented\n*:*:*:*:later\n", "later"},
      {"escaped colon and backslash in a field",
       "db1:5432:post\\:gres:admin:x\ndb1:5432:postgres:admin:pa\\:ss\\\\word\n", "pa:ss\\word"},
      {"escaped colon in the name it matches", "db1:5432:a\\:b:admin:colon\n", std::nullopt},
      {"CRLF line ends", "db1:5432:postgres:admin:crlf\r\n", "crlf"},
      {"no final line feed", "*:*:*:*:last", "last"},
      {"empty password", "*:*:*:*:\n", ""},
      {"star is a wildcard only alone", "db*:5432:postgres:admin:x\n", std::nullopt},
  };
  // Each case asks for the same connection, so only the content decides the outcome; the name
  // identifies a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(FindPassword(c.content, "db1", "5432", "postgres", "admin"), c.password) << c.name;
  }
  // The line that gave nothing for "postgres" in the table matches once the database is "a:b", so
  // the escape is resolved before the comparison.
  EXPECT_EQ(FindPassword("db1:5432:a\\:b:admin:colon\n", "db1", "5432", "a:b", "admin"), "colon");
}

class PasswordFileLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads passfile_ at each call, so a test can switch files between lookups; while it is empty,
    // the path falls back to home_.
    sys_->Getenv = [this](const std::string& name) { return name == "PGPASSFILE" ? passfile_ : std::string(); };
    sys_->CurrentUser = [this]() -> Expected<operating::User> {
      operating::User u;
      u.Username = "someone";
      u.HomeDir = home_.Path();
      return u;
    };
  }

  testing::LogCapture log_;
  testing::SystemOverride sys_;
  testing::TempDir home_;
  std::string passfile_;
};

TEST_F(PasswordFileLookup, PGPASSFILEWinsOverTheHomeDirectory) {
  testing::WriteFileOrDie(home_.Path() + "/.pgpass", "*:*:*:*:from-home\n", 0600);
  EXPECT_EQ(LookupPassword("h", "1", "d", "u"), "from-home");
  passfile_ = home_.Path() + "/other";
  testing::WriteFileOrDie(passfile_, "*:*:*:*:from-env\n", 0600);
  EXPECT_EQ(LookupPassword("h", "1", "d", "u"), "from-env");
  // Named but missing: no password, and the home file is not used instead.
  passfile_ = home_.Path() + "/missing";
  EXPECT_EQ(LookupPassword("h", "1", "d", "u"), std::nullopt);
  // A missing file is not worth a warning, unlike a refused one.
  EXPECT_EQ(log_.Stderr(), "");
}

TEST_F(PasswordFileLookup, FilesOthersCanReadAreIgnoredWithAWarning) {
  const std::string path = home_.Path() + "/.pgpass";
  // Mode 0640 grants the group read access: 0640 & 0077 is 0040, not zero, so the entry is never
  // looked at.
  testing::WriteFileOrDie(path, "*:*:*:*:leaked\n", 0640);
  EXPECT_EQ(LookupPassword("h", "1", "d", "u"), std::nullopt);
  EXPECT_EQ(log_.Stderr(), "WARNING: password file \"" + path +
                               "\" has group or world access; permissions should be u=rw (0600) or less\n");

  // The type is checked before the permission bits, so a directory gets this warning whatever its
  // mode.
  passfile_ = home_.Path();  // a directory
  EXPECT_EQ(LookupPassword("h", "1", "d", "u"), std::nullopt);
  EXPECT_NE(log_.Stderr().find("is not a plain file"), std::string::npos) << log_.Stderr();
}

}  // namespace
}  // namespace orvel::dbconn

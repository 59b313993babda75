// Replies that end before the statement's result does, through DBConn and
// the real driver (libpq) against a scripted server: ReadyForQuery alone,
// a data row that libpq cannot read, rows without the end of their result.
// libpq hands each of these over as no result at all (or as rows and then
// nothing), which must read as a failed statement, never as an empty or a
// shorter result: an empty segment configuration would make a run over no
// hosts that reports success.
#include <gtest/gtest.h>

#include "dbconn/dbconn.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/scripted_pg_server.h"
#include "support/scripted_server_test.h"
#include "support/system_override.h"

namespace orvel::dbconn {
namespace {

using testing::PgCommandComplete;
using testing::PgDataRow;
using testing::PgEmptyQueryResponse;
using testing::PgLoggedIn;
using testing::PgReadyForQuery;
using testing::PgRowDescription;
using testing::ScriptedPgServer;

struct Instance {
  std::int64_t DbID = -1;
  std::string Hostname;
};
ORVEL_DB_FIELDS(Instance, DbID, Hostname)

const std::string kVersionReport = "PostgreSQL 12.12 (Marzel Database 6.25.3 build dev) on x86_64";

std::string VerifyReply() { return PgEmptyQueryResponse() + PgReadyForQuery(); }

std::string VersionReply() {
  return PgRowDescription({"versionstring"}) + PgDataRow({kVersionReport}) + PgCommandComplete("SELECT 1") +
         PgReadyForQuery();
}

using IncompleteReply = testing::ScriptedServerTest;

TEST_F(IncompleteReply, ToAQueryIsAnErrorNotFewerRows) {
  const std::string header = PgRowDescription({"dbid", "hostname"});
  struct Case {
    std::string name, reply;
  } cases[] = {
      {"ReadyForQuery alone", PgReadyForQuery()},
      {"a data row with fewer fields than its description and no CommandComplete",
       header + PgDataRow({"1"}) + PgReadyForQuery()},
      {"a data row before any description", PgDataRow({"1", "mdw"}) + PgReadyForQuery()},
      {"rows without their CommandComplete", header + PgDataRow({"1", "mdw"}) + PgReadyForQuery()},
      {"a good row, then one libpq cannot read",
       header + PgDataRow({"1", "mdw"}) + PgDataRow({"2"}) + PgReadyForQuery()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPgServer server({PgLoggedIn(), VerifyReply(), VersionReply(), c.reply});
    auto conn = NewDBConn("postgres", "admin", server.Host(), server.Port());
    ASSERT_FALSE(conn->Connect(1));
    std::vector<Instance> rows;
    MaybeError err = conn->Select(rows, "SELECT dbid, hostname FROM mz_segment_configuration");
    ASSERT_TRUE(err) << rows.size() << " rows and no error";
    EXPECT_TRUE(err->Text().starts_with("incomplete reply from the server")) << err->Text();
    EXPECT_TRUE(rows.empty());
    conn->Close();
  }

  // The whole reply, for comparison: the same rows are read.
  ScriptedPgServer server({PgLoggedIn(), VerifyReply(), VersionReply(),
                           header + PgDataRow({"1", "mdw"}) + PgCommandComplete("SELECT 1") + PgReadyForQuery()});
  auto conn = NewDBConn("postgres", "admin", server.Host(), server.Port());
  ASSERT_FALSE(conn->Connect(1));
  std::vector<Instance> rows;
  MaybeError err = conn->Select(rows, "SELECT dbid, hostname FROM mz_segment_configuration");
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Hostname, "mdw");
}

TEST_F(IncompleteReply, ReadyForQueryAloneExactText) {
  ScriptedPgServer server({PgLoggedIn(), VerifyReply(), VersionReply(), PgReadyForQuery()});
  auto conn = NewDBConn("postgres", "admin", server.Host(), server.Port());
  ASSERT_FALSE(conn->Connect(1));
  std::vector<Instance> rows;
  MaybeError err = conn->Select(rows, "SELECT dbid, hostname FROM mz_segment_configuration");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "incomplete reply from the server");
}

// The statements that Connect sends itself: the empty statement that
// verifies the connection, and the version query.
TEST_F(IncompleteReply, ToConnectsOwnStatementsFailsConnect) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string want;
  } cases[] = {
      {"the empty statement answered by ReadyForQuery alone",
       {PgLoggedIn(), PgReadyForQuery()},
       "incomplete reply from the server (127.0.0.1:@)"},
      {"the version query answered by ReadyForQuery alone",
       {PgLoggedIn(), VerifyReply(), PgReadyForQuery()},
       "Failed to determine database version: incomplete reply from the server"},
      {"the version row without its CommandComplete",
       {PgLoggedIn(), VerifyReply(), PgRowDescription({"versionstring"}) + PgDataRow({kVersionReport}) +
                                         PgReadyForQuery()},
       "Failed to determine database version: incomplete reply from the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPgServer server(c.replies);
    auto conn = NewDBConn("postgres", "admin", server.Host(), server.Port());
    MaybeError err = conn->Connect(1);
    ASSERT_TRUE(err);
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, std::to_string(server.Port()));
    EXPECT_EQ(err->Text(), want);
    conn->Close();
  }
}

// Statements that return no rows: a reply without a CommandComplete is
// not a success either (a transaction that was never begun, a SET that
// never ran).
TEST_F(IncompleteReply, ToAStatementWithoutRowsIsAnError) {
  ScriptedPgServer server({PgLoggedIn(), VerifyReply(), VersionReply(), PgReadyForQuery(),
                           PgCommandComplete("SET") + PgReadyForQuery()});
  auto conn = NewDBConn("postgres", "admin", server.Host(), server.Port());
  ASSERT_FALSE(conn->Connect(1));
  auto first = conn->Exec("SET search_path TO public");
  ASSERT_FALSE(first.has_value()) << "the statement read as done: " << first->CommandTag;
  EXPECT_EQ(first.error().Text(), "incomplete reply from the server");
  // The connection goes on: the next statement gets its whole reply.
  auto second = conn->Exec("SET search_path TO public");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->CommandTag, "SET");
}

}  // namespace
}  // namespace orvel::dbconn

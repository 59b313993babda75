// GetSegmentConfiguration against a real PostgreSQL server of the test's
// own, whose version report and catalog tables stand in for a Marzel master.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/cluster.h"
#include "dbconn/dbconn.h"
#include "support/pg_server.h"
#include "support/run.h"
#include "support/system_override.h"

namespace orvel::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SegmentConfigurationQuery, ExactTexts) {
  // With mirrors there is no filter, and the placeholder's own line stays behind as the empty line
  // before ORDER BY.
  EXPECT_EQ(segmentConfigurationQuery(false, true),
            "\nSELECT\n\tdbid,\n\tcontent as contentid,\n\trole,\n\tport,\n\thostname,\n\tdatadir\n"
            "FROM mz_segment_configuration\n\nORDER BY content, role DESC;");
  EXPECT_EQ(segmentConfigurationQuery(false, false),
            "\nSELECT\n\tdbid,\n\tcontent as contentid,\n\trole,\n\tport,\n\thostname,\n\tdatadir\n"
            "FROM mz_segment_configuration\nWHERE role = 'p'\nORDER BY content, role DESC;");
  // Unlike the current text, the older one keeps a WHERE clause even with mirrors, since the
  // filespace must still be chosen.
  EXPECT_EQ(segmentConfigurationQuery(true, true),
            "\nSELECT\n\ts.dbid,\n\ts.content as contentid,\n\ts.role,\n\ts.port,\n\ts.hostname,\n"
            "\te.fselocation as datadir\nFROM mz_segment_configuration s\n"
            "JOIN pg_filespace_entry e ON s.dbid = e.fsedbid\nJOIN pg_filespace f ON e.fsefsoid = f.oid\n"
            "WHERE f.fsname = 'pg_system'\nORDER BY s.content, s.role DESC;");
  EXPECT_EQ(segmentConfigurationQuery(true, false),
            "\nSELECT\n\ts.dbid,\n\ts.content as contentid,\n\ts.role,\n\ts.port,\n\ts.hostname,\n"
            "\te.fselocation as datadir\nFROM mz_segment_configuration s\n"
            "JOIN pg_filespace_entry e ON s.dbid = e.fsedbid\nJOIN pg_filespace f ON e.fsefsoid = f.oid\n"
            "WHERE s.role = 'p' AND f.fsname = 'pg_system'\nORDER BY s.content, s.role DESC;");
}

// The rows of a small cluster with a standby and mirrors, inserted out of
// order so that the query's ordering shows.
const char* const kRows =
    "(4, 1, 'p', 6001, 'sdw2', '/data/p1'),"
    "(2, -1, 'm', 5432, 'smdw', '/data/standby'),"
    "(5, 0, 'm', 7000, 'sdw2', '/data/m0'),"
    "(3, 0, 'p', 6000, 'sdw1', '/data/p0'),"
    "(6, 1, 'm', 7001, 'sdw1', '/data/m1'),"
    "(1, -1, 'p', 5432, 'mdw', '/data/master')";

// The rows of kRows in the order the query must return them: content ascending, and 'p' before 'm'
// within one content id. That is why dbid 5 (content 0) comes before dbid 4 (content 1), so
// sorting by dbid would not pass.
const std::vector<SegConfig> kAll = {
    {1, -1, "p", 5432, "mdw", "/data/master"}, {2, -1, "m", 5432, "smdw", "/data/standby"},
    {3, 0, "p", 6000, "sdw1", "/data/p0"},     {5, 0, "m", 7000, "sdw2", "/data/m0"},
    {4, 1, "p", 6001, "sdw2", "/data/p1"},     {6, 1, "m", 7001, "sdw1", "/data/m1"},
};
// Takes the rows with dbid 1, 3 and 4. It must stay below kAll, because objects of one source file
// are initialized in the order of their definitions.
const std::vector<SegConfig> kPrimaries = {kAll[0], kAll[2], kAll[4]};

// Gives each test its own server, home directory and system override, as GoogleTest builds a new
// fixture object per test. Connect creates the catalog tables, so a test can call it only once; a
// second call would try to create tables that exist. The override's callback reads home_, which is
// declared before system_ and therefore outlives it.
class SegmentConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    // No password file of the real user's is read.
    system_->CurrentUser = [this]() -> Expected<operating::User> {
      operating::User u;
      u.Username = "tester";
      u.HomeDir = home_.Path();
      return u;
    };
  }

  // A connection to a server that reports `version`, with the catalog of a
  // server of that generation: version 6 and later keep the data directory
  // in the configuration table, older ones in the filespace tables.
  std::unique_ptr<dbconn::DBConn> Connect(const std::string& version, bool older) {
    // Set before the connection is made, because the version learned while connecting decides
    // which query is used. The PostgreSQL number is 12.12 for both generations, so only the Marzel
    // number can tell them apart.
    server_.SetVersionReport("PostgreSQL 12.12 (Marzel Database " + version + " build 1234) on x86_64-pc-linux-gnu");
    if (older) {
      // Two filespaces exist on purpose: each segment gets an entry in both, and only the one in
      // pg_system is its data directory.
      server_.Exec(
          "CREATE TABLE mz_segment_configuration (dbid smallint, content smallint, role \"char\", port int, "
          "hostname text, address text);"
          "CREATE TABLE pg_filespace (oid oid, fsname name);"
          "CREATE TABLE pg_filespace_entry (fsefsoid oid, fsedbid smallint, fselocation text);"
          "INSERT INTO pg_filespace VALUES (3052, 'pg_system'), (17000, 'fs_extra');");
      std::string rows = kRows;
      // A temporary table belongs to its session, so the statements that read r are sent together
      // with the one that creates it. The six rows of r become six configuration rows and twelve
      // filespace entries; dbid 3 gets '/data/p0' and '/data/p0/extra'.
      server_.Exec(
          "CREATE TEMP TABLE r (dbid smallint, content smallint, role \"char\", port int, hostname text, dir text);"
          "INSERT INTO r VALUES " +
          rows +
          ";"
          "INSERT INTO mz_segment_configuration SELECT dbid, content, role, port, hostname, hostname FROM r;"
          "INSERT INTO pg_filespace_entry SELECT 3052, dbid, dir FROM r;"
          "INSERT INTO pg_filespace_entry SELECT 17000, dbid, dir || '/extra' FROM r;");
    } else {
      server_.Exec(
          "CREATE TABLE mz_segment_configuration (dbid smallint, content smallint, role \"char\", "
          "preferred_role \"char\", mode \"char\", status \"char\", port int, hostname text, address text, "
          "datadir text);");
      // The columns are named because kRows carries six values for a table of ten columns;
      // preferred_role, mode, status and address stay NULL, which is harmless as the query does
      // not select them.
      server_.Exec(std::string("INSERT INTO mz_segment_configuration (dbid, content, role, port, hostname, datadir) "
                               "VALUES ") +
                   kRows + ";");
    }
    auto conn = dbconn::NewDBConn("postgres", testing::PgServer::Superuser(), server_.Host(), server_.Port());
    MaybeError err = conn->Connect(1);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_FALSE(err) << err->Text();
    return conn;
  }

  testing::TempDir home_;
  testing::SystemOverride system_;
  testing::PgServer server_;
};

TEST_F(SegmentConfiguration, CurrentServer) {
  auto conn = Connect("6.3.0", false);
  // Checked first, so that a misread version shows here and not as a failing query below.
  ASSERT_FALSE(conn->Version.Before("6"));
  EXPECT_EQ(GetSegmentConfiguration(*conn, true).value(), kAll);
  EXPECT_EQ(GetSegmentConfiguration(*conn).value(), kPrimaries);
  EXPECT_EQ(GetSegmentConfiguration(*conn, false).value(), kPrimaries);
  // Two values count as none, so mirrors are left out although both values are true.
  EXPECT_EQ(GetSegmentConfiguration(*conn, true, true).value(), kPrimaries);

  // The model built from it indexes what was read.
  Cluster cluster = NewCluster(GetSegmentConfiguration(*conn, true).value());
  // Hosts come in the order of their first row: dbid 1, 2, 3 and 5 bring the four names, and dbid
  // 4 and 6 add no new one.
  EXPECT_THAT(cluster.Hostnames, ElementsAre("mdw", "smdw", "sdw1", "sdw2"));
  EXPECT_EQ(cluster.GetHostForContent(-1, "m"), "smdw");
  // The mirror of content 1 is dbid 6, not the row that follows in dbid order after its primary.
  EXPECT_EQ(cluster.GetDirForContent(1, "m"), "/data/m1");
}

TEST_F(SegmentConfiguration, OlderServerReadsTheFilespaceCatalogs) {
  // The configuration table of this generation has no datadir column, so
  // the query for current servers would fail here.
  auto conn = Connect("5.28.4", true);
  ASSERT_TRUE(conn->Version.Before("6"));
  // Equality with the six rows also proves the filespace filter: without it twelve rows would come
  // back, half of them with a directory ending in '/extra'.
  EXPECT_EQ(GetSegmentConfiguration(*conn, true).value(), kAll);
  EXPECT_EQ(GetSegmentConfiguration(*conn).value(), kPrimaries);
  EXPECT_EQ(GetSegmentConfiguration(*conn, true, true).value(), kPrimaries);
}

TEST_F(SegmentConfiguration, EmptyTableIsNoError) {
  auto conn = Connect("6.0.0", false);
  // Emptied only after Connect, which has filled the table.
  server_.Exec("DELETE FROM mz_segment_configuration;");
  Expected<std::vector<SegConfig>> rows = GetSegmentConfiguration(*conn, true);
  // Asserted before the dereference below, and prints the error's text should there be one.
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_THAT(*rows, IsEmpty());
}

TEST_F(SegmentConfiguration, ErrorsAreSelectsOwn) {
  auto conn = Connect("6.1.0", false);
  // The column allows NULL but the field for it is a plain string, so reading the row of dbid 4
  // fails after the query itself has succeeded.
  server_.Exec("UPDATE mz_segment_configuration SET hostname = NULL WHERE dbid = 4;");
  std::vector<SegConfig> direct;
  // Runs the same query directly to get a reference error. The arguments must match what the
  // function derives itself: version 6.1.0 is not older, and mirrors are asked for below.
  MaybeError selectErr = conn->Select(direct, segmentConfigurationQuery(false, true));
  ASSERT_TRUE(selectErr);
  EXPECT_THAT(selectErr->Text(), ::testing::HasSubstr("hostname"));
  Expected<std::vector<SegConfig>> rows = GetSegmentConfiguration(*conn, true);
  ASSERT_FALSE(rows.has_value());
  // Equal texts show that nothing is added to or cut from the error on its way out.
  EXPECT_EQ(rows.error().Text(), selectErr->Text());

  // The second kind of failure: now the server rejects the query, where before a row could not be
  // stored.
  server_.Exec("DROP TABLE mz_segment_configuration;");
  rows = GetSegmentConfiguration(*conn);
  ASSERT_FALSE(rows.has_value());
  EXPECT_THAT(rows.error().Text(), ::testing::HasSubstr("mz_segment_configuration"));
}

}  // namespace
}  // namespace orvel::cluster

/*
 * Checks how NewCluster indexes segment rows and what the lookups by content id and by host
 * return. Row makes a configuration row whose port and directory follow from its dbid, so an
 * expected value tells which row was read. The indexing tests compare the order inside ByContent
 * with the order of the input and pass the result to ExpectIndexesCoverRows, which checks that the
 * pointers and totals agree with Segments. The lookup tests use small fixed layouts with and
 * without a standby, a mirror or a shared host.
 */
#include "cluster/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dbid 3 gives port 5003 and directory "/data/3".
SegConfig Row(std::int64_t dbid, std::int64_t content, std::string role, std::string host) {
  return SegConfig{dbid, content, role, 5000 + dbid, host, "/data/" + std::to_string(dbid)};
}

// Every row is referenced exactly once from each index, and the references
// point into Segments.
void ExpectIndexesCoverRows(const Cluster& c) {
  std::size_t byContent = 0, byHost = 0;
  for (const auto& [content, rows] : c.ByContent) {
    for (const SegConfig* row : rows) {
      EXPECT_EQ(row->ContentID, content);
      // An index built over the caller's rows instead of the cluster's own would hold equal values
      // but fail this address check.
      EXPECT_TRUE(row >= c.Segments.data() && row < c.Segments.data() + c.Segments.size());
      ++byContent;
    }
  }
  for (const auto& [host, rows] : c.ByHost) {
    for (const SegConfig* row : rows) EXPECT_EQ(row->Hostname, host);
    byHost += rows.size();
  }
  // The totals must equal the row count, so a dropped or surplus entry shows even when each
  // pointer is valid by itself.
  EXPECT_EQ(byContent, c.Segments.size());
  EXPECT_EQ(byHost, c.Segments.size());
  // Hostnames is filled when a host's first row is indexed, so it must be as long as ByHost has
  // keys.
  EXPECT_EQ(c.Hostnames.size(), c.ByHost.size());
}

TEST(NewCluster, MirrorBeforePrimaryIsSwappedInTheIndexOnly) {
  // The list of content 0 is first {3}, then {3, 2}; at two entries its first role is "m", so it
  // becomes {2, 3}. Segments keeps the order 3, 2.
  const std::vector<SegConfig> rows = {Row(3, 0, "m", "B"), Row(2, 0, "p", "A")};
  Cluster c = NewCluster(rows);
  EXPECT_EQ(c.Segments, rows);
  // One entry per row, so a content with a primary and a mirror appears twice.
  EXPECT_THAT(c.ContentIDs, ElementsAre(0, 0));
  EXPECT_THAT(c.Hostnames, ElementsAre("B", "A"));
  ASSERT_EQ(c.ByContent.at(0).size(), 2u);
  EXPECT_EQ(c.ByContent.at(0)[0]->Role, "p");
  EXPECT_EQ(c.GetHostForContent(0), "A");
  EXPECT_EQ(c.GetHostForContent(0, "m"), "B");
  EXPECT_EQ(c.GetDbidsForHost("B"), std::vector<std::int64_t>{3});
  ExpectIndexesCoverRows(c);
  ASSERT_NE(c.Executor, nullptr);
}

TEST(NewCluster, OnlyAPairIsReordered) {
  // The swap looks at the list when it holds exactly two rows, and only at
  // the first one's role; a third row is appended as it comes.
  struct Case {
    std::vector<SegConfig> rows;
    std::vector<std::int64_t> wantDbids;
  };
  // In the first case the pair {1, 2} already begins with a primary and stays. In the second the
  // pair {1, 2} begins with a mirror and becomes {2, 1} although both are mirrors; then 3 is
  // appended. In the third the list never reaches two entries.
  const std::vector<Case> cases = {
      {{Row(1, 0, "p", "A"), Row(2, 0, "m", "B"), Row(3, 0, "p", "C")}, {1, 2, 3}},
      {{Row(1, 0, "m", "A"), Row(2, 0, "m", "B"), Row(3, 0, "p", "C")}, {2, 1, 3}},
      {{Row(1, 0, "m", "A")}, {1}},
  };
  for (const Case& tc : cases) {
    Cluster c = NewCluster(tc.rows);
    std::vector<std::int64_t> dbids;
    for (const SegConfig* row : c.ByContent.at(0)) dbids.push_back(row->DbID);
    EXPECT_EQ(dbids, tc.wantDbids);
  }
}

TEST(NewCluster, MovedClusterKeepsValidIndexes) {
  Cluster original = NewCluster({Row(1, -1, "p", "mdw"), Row(2, 0, "p", "sdw1")});
  // Moving a vector hands over its storage, so the row addresses held by both indexes now lie
  // inside moved.Segments.
  Cluster moved = std::move(original);
  EXPECT_EQ(moved.GetHostForContent(0), "sdw1");
  ExpectIndexesCoverRows(moved);
}

TEST(NewCluster, EmptyConfiguration) {
  Cluster c = NewCluster({});
  EXPECT_THAT(c.ContentIDs, IsEmpty());
  EXPECT_THAT(c.Hostnames, IsEmpty());
  EXPECT_TRUE(c.ByContent.empty());
  EXPECT_TRUE(c.ByHost.empty());
  // With no rows the content lookup finds no key, and the null row turns into empty text.
  EXPECT_EQ(c.GetHostForContent(-1), "");
}

// Two layouts that differ in content -1: one has a master and a standby, the other the master
// alone. The standby has dbid 9 although it is the second row, so a lookup that returned a
// position would not pass for one that returns the dbid.
class ContentLookups : public ::testing::Test {
 protected:
  Cluster withStandby_ =
      NewCluster({Row(1, -1, "p", "M"), Row(9, -1, "m", "S"), Row(2, 0, "p", "A"), Row(4, 0, "m", "B")});
  Cluster withoutStandby_ = NewCluster({Row(1, -1, "p", "M"), Row(2, 0, "p", "A")});
};

TEST_F(ContentLookups, RoleSelectsTheRow) {
  struct Case {
    const char* name;
    std::function<std::string(const Cluster&)> lookup;
    std::string want;
  };
  // Only a single role equal to "m" moves the lookup to the second row. "x", "M" and even "m"
  // given twice fall back to the first row, so a mistyped role yields the primary and not an
  // error.
  const std::vector<Case> cases = {
      {"no role", [](const Cluster& c) { return c.GetHostForContent(-1); }, "M"},
      {"role p", [](const Cluster& c) { return c.GetHostForContent(-1, "p"); }, "M"},
      {"role m", [](const Cluster& c) { return c.GetHostForContent(-1, "m"); }, "S"},
      {"other role", [](const Cluster& c) { return c.GetHostForContent(-1, "x"); }, "M"},
      {"M in upper case", [](const Cluster& c) { return c.GetHostForContent(-1, "M"); }, "M"},
      {"two roles", [](const Cluster& c) { return c.GetHostForContent(-1, "m", "m"); }, "M"},
      {"std::string role", [](const Cluster& c) { return c.GetHostForContent(0, std::string("m")); }, "B"},
      {"mirror dir", [](const Cluster& c) { return c.GetDirForContent(0, "m"); }, "/data/4"},
      {"mirror port", [](const Cluster& c) { return std::to_string(c.GetPortForContent(0, "m")); }, "5004"},
      {"standby dbid", [](const Cluster& c) { return std::to_string(c.GetDbidForContent(-1, "m")); }, "9"},
      {"primary dbid", [](const Cluster& c) { return std::to_string(c.GetDbidForContent(0)); }, "2"},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.lookup(withStandby_), tc.want) << tc.name;
}

TEST_F(ContentLookups, AbsentRowsGiveMinusOneOrEmpty) {
  // No standby: the "m" lookups of content -1 select nothing.
  EXPECT_EQ(withoutStandby_.GetHostForContent(-1, "m"), "");
  // Content -1 exists here but has one row, so the size check in getSegmentByRole gives null;
  // there is no fallback to the master.
  EXPECT_EQ(withoutStandby_.GetDbidForContent(-1, "m"), -1);
  EXPECT_EQ(withoutStandby_.GetPortForContent(-1, "m"), -1);
  EXPECT_EQ(withoutStandby_.GetDirForContent(-1, "m"), "");
  // A content id with no row at all.
  for (const Cluster* c : {&withStandby_, &withoutStandby_}) {
    // Here the null comes from the missing key, whichever role is passed.
    EXPECT_EQ(c->GetHostForContent(7), "");
    EXPECT_EQ(c->GetDbidForContent(7), -1);
    EXPECT_EQ(c->GetPortForContent(7, "p"), -1);
    EXPECT_EQ(c->GetDirForContent(7, "m"), "");
  }
}

TEST(HostLookups, RowsInRowOrder) {
  Cluster primaries =
      NewCluster({Row(1, -1, "p", "mdw"), Row(2, 0, "p", "mdw"), Row(3, 1, "p", "mdw"), Row(4, 2, "p", "sdw1")});
  EXPECT_THAT(primaries.GetContentsForHost("mdw"), ElementsAre(-1, 0, 1));
  EXPECT_THAT(primaries.GetDbidsForHost("mdw"), ElementsAre(1, 2, 3));
  EXPECT_THAT(primaries.GetPortsForHost("mdw"), ElementsAre(5001, 5002, 5003));
  EXPECT_THAT(primaries.GetDirsForHost("mdw"), ElementsAre("/data/1", "/data/2", "/data/3"));

  Cluster mirrors = NewCluster({Row(1, -1, "p", "mdw"), Row(2, 0, "p", "mdw"), Row(3, 1, "p", "mdw"),
                                Row(4, 2, "p", "sdw1"), Row(5, 2, "m", "mdw")});
  // Dbid 5 is the mirror of content 2, whose primary is on sdw1. The host index takes it like any
  // other row, so mdw lists content 2 last.
  EXPECT_THAT(mirrors.GetContentsForHost("mdw"), ElementsAre(-1, 0, 1, 2));

  Cluster masterAndStandby = NewCluster({Row(1, -1, "p", "mdw"), Row(2, -1, "m", "mdw")});
  // Contents are not made distinct: two rows of -1 give two entries. GenerateCommandList relies on
  // this count when it decides whether a host carries more than the master or standby.
  EXPECT_THAT(masterAndStandby.GetContentsForHost("mdw"), ElementsAre(-1, -1));
}

TEST(HostLookups, UnknownHostAndCaseDifferences) {
  Cluster c = NewCluster({Row(1, -1, "p", "mdw"), Row(2, 0, "p", "MDW")});
  // Names that differ in case are two hosts, each with its own rows.
  EXPECT_THAT(c.Hostnames, ElementsAre("mdw", "MDW"));
  EXPECT_THAT(c.GetContentsForHost("mdw"), ElementsAre(-1));
  EXPECT_THAT(c.GetContentsForHost("MDW"), ElementsAre(0));
  EXPECT_THAT(c.GetDbidsForHost("Mdw"), IsEmpty());
  EXPECT_THAT(c.GetContentsForHost("nohost"), IsEmpty());
  EXPECT_THAT(c.GetPortsForHost("nohost"), IsEmpty());
  EXPECT_THAT(c.GetDirsForHost(""), IsEmpty());
}

}  // namespace
}  // namespace orvel::cluster

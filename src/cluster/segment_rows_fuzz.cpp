// libFuzzer target: reading the segment configuration. A stand-in database
// handle answers the version query with a 5.x or a 6.x report and the
// segment query with columns and rows decoded from the input; the rows go
// through GetSegmentConfiguration (the column-to-field mapping) into
// NewCluster, whose indexes are then checked against the rows.
//
// Input: one byte of flags (bit 0: an older server), one byte for the
// number of columns (mod 8), each column as one byte (below 0x80 a known
// name, else a raw name of the low 4 bits' length from the input), one byte
// for the number of rows (mod 32), then each cell as one byte (0xff: NULL,
// else a text of that length mod 24 from the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "dbconn/dbconn.h"
#include "dbconn/driver.h"

namespace {

using orvel::Expected;
using orvel::MaybeError;
using orvel::Unexpected;
namespace dbconn = orvel::dbconn;
namespace cluster = orvel::cluster;

void Check(bool holds) {
  if (!holds) std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Text(std::size_t n) {
    std::string text;
    while (n-- > 0 && pos_ < size_) text += static_cast<char>(data_[pos_++]);
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Result {
  std::vector<std::string> Columns;
  std::vector<std::vector<dbconn::Cell>> Rows;
};

class FixedRows final : public dbconn::RowSource {
 public:
  explicit FixedRows(const Result& result) : result_(result) {}
  const std::vector<std::string>& Columns() const override { return result_.Columns; }
  bool Next(std::vector<dbconn::Cell>& row) override {
    if (next_ >= result_.Rows.size()) return false;
    row = result_.Rows[next_++];
    return true;
  }
  MaybeError Err() const override { return std::nullopt; }
  MaybeError Close() override { return std::nullopt; }

 private:
  const Result& result_;
  std::size_t next_ = 0;
};

class FixedHandle final : public dbconn::DBHandle {
 public:
  FixedHandle(const Result& version, const Result& segments) : version_(version), segments_(segments) {}
  Expected<dbconn::ExecResult> Exec(const std::string&, std::span<const dbconn::Arg>, dbconn::QueryContext*) override {
    return dbconn::ExecResult{};
  }
  Expected<std::unique_ptr<dbconn::RowSource>> Query(const std::string& query, std::span<const dbconn::Arg>,
                                                     dbconn::QueryContext*) override {
    const Result& answer = query == dbconn::kVersionQuery ? version_ : segments_;
    return std::unique_ptr<dbconn::RowSource>(std::make_unique<FixedRows>(answer));
  }
  Expected<std::unique_ptr<dbconn::Transaction>> Begin() override {
    return Unexpected(orvel::Error("no transactions"));
  }
  void SetMaxOpenConns(int) override {}
  void SetMaxIdleConns(int) override {}
  MaybeError Close() override { return std::nullopt; }

 private:
  const Result& version_;
  const Result& segments_;
};

class FixedDriver final : public dbconn::DBDriver {
 public:
  FixedDriver(const Result& version, const Result& segments) : version_(version), segments_(segments) {}
  Expected<std::unique_ptr<dbconn::DBHandle>> Connect(const std::string&, const std::string&) override {
    return std::unique_ptr<dbconn::DBHandle>(std::make_unique<FixedHandle>(version_, segments_));
  }

 private:
  const Result& version_;
  const Result& segments_;
};

const char* const kNames[] = {"dbid", "contentid", "role", "port", "hostname", "datadir", "DbID", "content", "extra"};

void CheckModel(const std::vector<cluster::SegConfig>& rows, const cluster::Cluster& model) {
  Check(model.Segments == rows);
  Check(model.ContentIDs.size() == rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) Check(model.ContentIDs[i] == rows[i].ContentID);

  // Every row exactly once in each index, and only rows of the cluster.
  std::map<const cluster::SegConfig*, int> byContent, byHost;
  for (const auto& [content, list] : model.ByContent) {
    Check(!list.empty());
    for (const cluster::SegConfig* row : list) {
      Check(row->ContentID == content);
      ++byContent[row];
    }
    if (list.size() == 2) Check(!(list[0]->Role == "m" && list[1]->Role != "m"));  // primary first
    Check(model.GetHostForContent(content) == list[0]->Hostname);
    Check(model.GetDbidForContent(content, "m") == (list.size() >= 2 ? list[1]->DbID : -1));
  }
  for (const auto& [host, list] : model.ByHost) {
    Check(!list.empty());
    for (const cluster::SegConfig* row : list) {
      Check(row->Hostname == host);
      ++byHost[row];
    }
    Check(model.GetContentsForHost(host).size() == list.size());
  }
  Check(byContent.size() == rows.size() && byHost.size() == rows.size());
  for (const cluster::SegConfig& row : model.Segments) {
    Check(byContent[&row] == 1 && byHost[&row] == 1);
  }
  // Hostnames: every host once, in the order of its first row.
  std::set<std::string> seen;
  std::vector<std::string> order;
  for (const cluster::SegConfig& row : rows) {
    if (seen.insert(row.Hostname).second) order.push_back(row.Hostname);
  }
  Check(model.Hostnames == order);
  Check(model.ByHost.size() == order.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const bool olderServer = (in.Byte() & 1) != 0;
  Result version;
  version.Columns = {"versionstring"};
  version.Rows = {{dbconn::Cell(olderServer ? "PostgreSQL 8.3.23 (Marzel Database 5.28.4 build 1) on x86_64"
                                            : "PostgreSQL 9.4.26 (Marzel Database 6.25.3 build 1) on x86_64")}};
  Result segments;
  const std::size_t columns = in.Byte() % 8;
  for (std::size_t c = 0; c < columns; ++c) {
    const std::uint8_t b = in.Byte();
    segments.Columns.push_back(b < 0x80 ? std::string(kNames[b % std::size(kNames)]) : in.Text(b & 0x0f));
  }
  const std::size_t rows = in.Byte() % 32;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<dbconn::Cell> row;
    for (std::size_t c = 0; c < columns; ++c) {
      const std::uint8_t b = in.Byte();
      row.push_back(b == 0xff ? dbconn::Cell() : dbconn::Cell(in.Text(b % 24)));
    }
    segments.Rows.push_back(std::move(row));
  }

  std::unique_ptr<dbconn::DBConn> connection = dbconn::NewDBConn("postgres", "fuzz", "mdw", 5432);
  connection->Driver = std::make_shared<FixedDriver>(version, segments);
  Check(!connection->Connect(1));
  Check(connection->Version.Before("6") == olderServer);

  Expected<std::vector<cluster::SegConfig>> read = cluster::GetSegmentConfiguration(*connection, true);
  connection->Close();
  if (!read) return 0;
  Check(read->size() == segments.Rows.size());
  const std::vector<cluster::SegConfig> copy = *read;
  const cluster::Cluster model = cluster::NewCluster(std::move(*read));
  CheckModel(copy, model);
  return 0;
}

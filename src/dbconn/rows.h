// A row cursor: the open result of Query or QueryWithArgs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbconn/driver.h"
#include "dbconn/fields.h"

namespace orvel::dbconn {

// Reads the rows of one result one at a time. The cursor keeps its server
// connection busy until it is closed or read to the end; the destructor
// closes it.
//
//   auto rows = conn.Query("SELECT ...");
//   if (!rows) return rows.error();
//   while (rows->Next()) { Rec r; if (auto err = rows->Scan(r)) return err; ... }
//   if (auto err = rows->Err()) return err;
class Rows {
 public:
  explicit Rows(std::unique_ptr<RowSource> source) : source_(std::move(source)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& other) noexcept {
    if (this != &other) {
      (void)Close();
      source_ = std::move(other.source_);
      row_ = std::move(other.row_);
      onRow_ = other.onRow_;
    }
    return *this;
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { (void)Close(); }

  const std::vector<std::string>& Columns() const { return source_ ? source_->Columns() : kNoColumns(); }

  // Moves to the next row: false after the last row, on error (see Err) and
  // once closed.
  bool Next() {
    onRow_ = source_ && source_->Next(row_);
    return onRow_;
  }

  // The current row into a record (by lower-cased field name) or, for a
  // result of one column, a single value.
  template <RowDestination T>
  [[nodiscard]] MaybeError Scan(T& destination) const {
    if (!onRow_) return ::orvel::Error("Scan called without calling Next");
    return ScanRow(destination, source_->Columns(), row_);
  }

  const std::vector<Cell>& Values() const { return row_; }

  [[nodiscard]] MaybeError Err() const { return source_ ? source_->Err() : std::nullopt; }

  MaybeError Close() {
    onRow_ = false;
    if (!source_) return std::nullopt;
    auto err = source_->Close();
    return err;
  }

 private:
  static const std::vector<std::string>& kNoColumns() {
    static const auto* const none = new std::vector<std::string>();
    return *none;
  }

  std::unique_ptr<RowSource> source_;
  std::vector<Cell> row_;
  bool onRow_ = false;
};

}  // namespace orvel::dbconn

/*
 * Checks how one result row, held as text cells that may be NULL, becomes the fields of a struct
 * or a single plain value. The struct tests go through Scan, which hands a row to ScanRow; the
 * number spellings are tried on ConvertCell directly. Both calls return something that tests true
 * on failure, so ASSERT_FALSE around a call means it succeeded. No server or connection takes
 * part.
 */
#include "dbconn/fields.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvel::dbconn {
namespace {

// The values -100 and "unset" appear in no test row, so a field that still holds one was not
// written by the scan.
struct Segment {
  std::int64_t DbID = -100;
  std::int64_t ContentID = -100;
  std::string Role = "unset";
  int Port = -100;
  std::string Hostname = "unset";
  std::optional<std::string> Note;
  bool Up = false;
  double Load = -1;
  std::uint16_t Small = 0;
};
ORVEL_DB_FIELDS(Segment, DbID, ContentID, Role, Port, Hostname, Note, Up, Load, Small)

MaybeError Scan(Segment& s, std::vector<std::string> columns, std::vector<Cell> row) {
  // The spans only view the two vectors, which live until this function returns. Vector parameters
  // let the tests pass braced lists.
  return ScanRow(s, std::span<const std::string>(columns), std::span<const Cell>(row));
}

TEST(FieldTable, ColumnsGoToFieldsOfTheSameLowerCasedName) {
  Segment s;
  ASSERT_FALSE(Scan(s, {"dbid", "hostname", "note", "up", "load", "small"},
                    {Cell("7"), Cell("sdw1"), std::nullopt, Cell("t"), Cell("0.25"), Cell("65535")}));
  EXPECT_EQ(s.DbID, 7);
  EXPECT_EQ(s.Hostname, "sdw1");
  EXPECT_EQ(s.Note, std::nullopt);
  EXPECT_TRUE(s.Up);
  // 0.25 is exact in binary, so comparing with == is sound.
  EXPECT_EQ(s.Load, 0.25);
  // 65535 is the largest uint16 value: the limit itself must be accepted.
  EXPECT_EQ(s.Small, 65535);
  // Fields without a column keep their values.
  EXPECT_EQ(s.ContentID, -100);
  EXPECT_EQ(s.Role, "unset");
  EXPECT_EQ(s.Port, -100);
}

TEST(FieldTable, BadRowsAreErrorsAndChangeNothing) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<Cell> row;
    // The whole message, compared for equality. It names types as int32 or float64, not as the C++
    // declarations do.
    std::string error;
  } cases[] = {
      {{"dbid", "hostname"},
       {Cell("1"), std::nullopt},
       "Scan error on column index 1, name \"hostname\": converting NULL to string is unsupported"},
      {{"dbid", "nosuch"}, {Cell("1"), Cell("x")}, "missing destination name nosuch in Segment"},
      // Column names are matched exactly against the lower-cased field names.
      {{"DbID"}, {Cell("1")}, "missing destination name DbID in Segment"},
      {{"port"},
       {Cell("2147483648")},
       "Scan error on column index 0, name \"port\": converting \"2147483648\" to int32: value out of range"},
      {{"dbid"},
       {Cell("12abc")},
       "Scan error on column index 0, name \"dbid\": converting \"12abc\" to int64: invalid syntax"},
      {{"dbid"}, {Cell("")}, "Scan error on column index 0, name \"dbid\": converting \"\" to int64: invalid syntax"},
      {{"small"},
       {Cell("-1")},
       "Scan error on column index 0, name \"small\": converting \"-1\" to uint16: value out of range"},
      {{"up"}, {Cell("yes")}, "Scan error on column index 0, name \"up\": converting \"yes\" to bool: invalid syntax"},
      {{"load"},
       {Cell("1.5e")},
       "Scan error on column index 0, name \"load\": converting \"1.5e\" to float64: invalid syntax"},
      {{"dbid"},
       {std::nullopt},
       "Scan error on column index 0, name \"dbid\": converting NULL to int64 is unsupported"},
  };
  for (const auto& c : cases) {
    Segment s;
    // No row supplies 42. In the first case "1" converts cleanly for dbid before the NULL hostname
    // fails, so finding 42 afterwards shows that a later failure also keeps earlier columns from
    // being stored.
    s.DbID = 42;
    auto err = Scan(s, c.columns, c.row);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err->Text(), c.error);
    EXPECT_EQ(s.DbID, 42) << c.error;
  }
}

// Both int64 limits are accepted and one above the maximum is refused. One leading plus is
// allowed; a second sign, a space on either side or a hex prefix makes the text an error.
TEST(FieldTable, NumbersInTheServersSpellings) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // nothing: an error
  } cases[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+5", 5},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    // No row of the table expects -1, so a conversion that reports success without writing is
    // noticed.
    std::int64_t v = -1;
    auto why = ConvertCell(Cell(c.text), v);
    EXPECT_EQ(!why, c.value.has_value()) << c.text;
    if (c.value) {
      EXPECT_EQ(v, *c.value) << c.text;
    }
  }
  double d = 0;
  EXPECT_FALSE(ConvertCell(Cell("NaN"), d));
  // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(d));
  EXPECT_FALSE(ConvertCell(Cell("-Infinity"), d));
  EXPECT_EQ(d, -HUGE_VAL);
  EXPECT_FALSE(ConvertCell(Cell("1e-3"), d));
  EXPECT_EQ(d, 1e-3);
  // Starts with a value so that the NULL has something to clear; the "4" then fills the emptied
  // optional again.
  std::optional<int> maybe = 3;
  EXPECT_FALSE(ConvertCell(std::nullopt, maybe));
  EXPECT_EQ(maybe, std::nullopt);
  EXPECT_FALSE(ConvertCell(Cell("4"), maybe));
  EXPECT_EQ(maybe, 4);
}

// A plain string takes the only column whatever its name; with two columns there is no single
// value to pick, and the message gives the count.
TEST(FieldTable, SingleValueNeedsExactlyOneColumn) {
  std::string s = "before";
  std::vector<std::string> one = {"versionstring"}, two = {"a", "b"};
  std::vector<Cell> row1 = {Cell("x")}, row2 = {Cell("x"), Cell("y")};
  ASSERT_FALSE(ScanRow(s, std::span<const std::string>(one), std::span<const Cell>(row1)));
  EXPECT_EQ(s, "x");
  auto err = ScanRow(s, std::span<const std::string>(two), std::span<const Cell>(row2));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "scannable dest type string with >1 columns (2) in result");
  EXPECT_EQ(s, "x");
}

}  // namespace
}  // namespace orvel::dbconn

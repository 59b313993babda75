// Mapping of result columns onto record fields by lower-cased field name.
//
// C++ has no reflection, so a record type registers its fields once, at
// namespace scope beside the type:
//
//   struct SegConfig { std::int64_t DbID; std::string Hostname; ... };
//   ORVEL_DB_FIELDS(SegConfig, DbID, Hostname, ...)
//
// A column "dbid" then goes to DbID. Field types: std::string, bool, any
// integer type, float, double, and std::optional of these (SQL NULL gives
// std::nullopt). A column without a field, a NULL into a non-optional field
// and a value that does not fit its field are errors, never a crash.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mzlog/format.h"
#include "operating/error.h"

namespace orvel::dbconn {

// One value of a result row in the server's text form; empty for SQL NULL.
using Cell = std::optional<std::string>;

namespace detail {

// Tells std::optional fields from plain ones at compile time; ConvertCell uses the answer to
// decide whether SQL NULL can be stored or is an error.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// A type that one column can be stored in.
template <class T>
concept ScalarField = std::same_as<T, std::string> || std::same_as<T, bool> ||
                      (std::integral<T> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
                       !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>) ||
                      std::floating_point<T>;

// The optional may wrap a scalar only, so a nested std::optional<std::optional<T>> is no field
// type. For a type that is not an optional the left operand is already false, and T::value_type is
// not looked at.
template <class T>
concept FieldType = ScalarField<T> ||(detail::IsOptional<T>::value&& ScalarField<typename T::value_type>);

namespace detail {

// Each returns the reason why `text` cannot be stored, or nothing after
// storing it.
std::optional<std::string> ParseSigned(std::string_view text, std::int64_t min, std::int64_t max,
                                       std::string_view typeName, std::int64_t& out);
// Takes no `min`, because the lower limit is zero for every unsigned type; a negative number such
// as "-5" is reported as out of range.
std::optional<std::string> ParseUnsigned(std::string_view text, std::uint64_t max, std::string_view typeName,
                                         std::uint64_t& out);
std::optional<std::string> ParseBool(std::string_view text, bool& out);
std::optional<std::string> ParseDouble(std::string_view text, std::string_view typeName, double& out);
std::string NullReason(std::string_view typeName);
std::string LowerAscii(std::string_view s);

// Names T in error messages by kind and width rather than by its C++ spelling, so long and long
// long are both "int64" where both have 8 bytes. The last branch is reached by unsigned integers
// only because bool, which is also an unsigned integral type, is taken out earlier.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::same_as<T, std::string>)
    return "string";
  else if constexpr (std::same_as<T, bool>)
    return "bool";
  else if constexpr (std::floating_point<T>)
    return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (std::signed_integral<T>) {
    return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  } else {
    return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
  }
}

// Picks the parser for T at compile time. Numbers are read into the widest type of their kind
// first and narrowed into `out` only after the range check, so a failure returns before `out` is
// written.
template <ScalarField T>
std::optional<std::string> ConvertText(std::string_view text, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    // A string field takes the text as it stands and cannot fail to convert; an empty text gives
    // an empty string, which is distinct from SQL NULL.
    out.assign(text);
    return std::nullopt;
  } else if constexpr (std::same_as<T, bool>) {
    // Must come before the integer branches: std::unsigned_integral holds for bool, and "t" would
    // then be refused as a number.
    return ParseBool(text, out);
  } else if constexpr (std::floating_point<T>) {
    double v = 0;
    if (auto why = ParseDouble(text, TypeName<T>(), v)) return why;
    if constexpr (sizeof(T) < sizeof(double)) {
      // A double beyond the finite range of T has to be stopped before the cast, whose result
      // would be undefined. For float, "1e39" is refused because the maximum is about 3.4e38. NaN
      // (the one value for which v == v is false) and the two infinities pass, since float can
      // hold them.
      if (v == v && (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::lowest()) &&
          v != std::numeric_limits<double>::infinity() && v != -std::numeric_limits<double>::infinity()) {
        return mzlog::Sprintf("converting %q to %s: value out of range", text, TypeName<T>());
      }
    }
    out = static_cast<T>(v);
    return std::nullopt;
  } else if constexpr (std::signed_integral<T>) {
    std::int64_t v = 0;
    // The limits of T travel with the call, so one 64-bit parser serves all widths: an int16 field
    // passes -32768 and 32767, and "40000" comes back as out of range.
    if (auto why = ParseSigned(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), TypeName<T>(), v))
      return why;
    out = static_cast<T>(v);
    return std::nullopt;
  } else {
    std::uint64_t v = 0;
    if (auto why = ParseUnsigned(text, std::numeric_limits<T>::max(), TypeName<T>(), v)) return why;
    // Cannot lose bits, because ParseUnsigned has already refused a value above the maximum of T.
    out = static_cast<T>(v);
    return std::nullopt;
  }
}

}  // namespace detail

// Stores `cell` in `out`: the reason when it cannot, else nothing. `out` is
// left as it was on failure.
template <FieldType T>
std::optional<std::string> ConvertCell(const Cell& cell, T& out) {
  if constexpr (detail::IsOptional<T>::value) {
    if (!cell) {
      // NULL overwrites: a value that `out` held before is cleared, not kept.
      out.reset();
      return std::nullopt;
    }
    // Converted into a local first, so that an optional which held a value still holds it when the
    // text is bad, and one that was empty is not left engaged.
    typename T::value_type v{};
    if (auto why = detail::ConvertText(*cell, v)) return why;
    out = std::move(v);
    return std::nullopt;
  } else {
    // Tested before the cell is dereferenced below; a plain field has no state that could stand
    // for NULL.
    if (!cell) return detail::NullReason(detail::TypeName<T>());
    T v{};
    if (auto why = detail::ConvertText(*cell, v)) return why;
    out = std::move(v);
    return std::nullopt;
  }
}

// One column name tied to the function that stores into the matching member. ORVEL_DB_FIELD_ENTRY
// fills it by position, so the order of the two members matters.
template <class T>
struct FieldEntry {
  std::string Name;  // lower-cased
  // A plain function pointer rather than a member pointer, because the members of a record differ
  // in type while the entries of one vector must not. Each points to a SetField instantiation; it
  // returns the reason on failure, or std::nullopt.
  std::optional<std::string> (*Set)(T& record, const Cell& cell);
};

// All registered fields of one record type, in the order given to ORVEL_DB_FIELDS. It must stay an
// aggregate with the name first, since the macro initializes it as {#Type, {entries}}.
template <class T>
struct FieldTable {
  // The type as it was written in the macro call; used in the error for a column without a field.
  std::string TypeName;
  std::vector<FieldEntry<T>> Fields;

  // The first field whose lower-cased name equals `column`, or null.
  const FieldEntry<T>* Find(std::string_view column) const {
    // The comparison is exact and only the field side was lowered. Two members that differ only in
    // case, such as DbID and dbid, get the same name, and the first one registered receives the
    // column.
    for (const auto& f : Fields) {
      if (f.Name == column) return &f;
    }
    return nullptr;
  }
};

namespace detail {

// The member is a template argument, not a run-time one, so every registered field gets its own
// function, and all of them have the signature that FieldEntry::Set needs.
template <class T, auto Member>
std::optional<std::string> SetField(T& record, const Cell& cell) {
  using FieldT = std::remove_cvref_t<decltype(record.*Member)>;
  // Stops the build at the registration of an unsupported member, with a message that names the
  // macro, instead of a failed constraint inside ConvertCell.
  static_assert(FieldType<FieldT>,
                "ORVEL_DB_FIELDS: a field must be std::string, bool, an integer, a floating-point type or "
                "std::optional of one of these");
  return ConvertCell(cell, record.*Member);
}

}  // namespace detail

// A type registered with ORVEL_DB_FIELDS.
template <class T>
concept Record = requires(const T* p) {
  { OrvelDbFields(p) } -> std::same_as<const FieldTable<T>&>;
};

// Gets the table through the function that ORVEL_DB_FIELDS defines. The null pointer is never
// dereferenced: its type selects the overload, which argument-dependent lookup finds in the
// namespace of T, and that is why the macro belongs there. The table is built on the first call
// and never freed, so references and entry pointers into it stay valid for the rest of the
// program.
template <Record T>
const FieldTable<T>& FieldsOf() {
  return OrvelDbFields(static_cast<const T*>(nullptr));
}

// What a row can be read into: a registered record, or a single value for a
// result of exactly one column.
template <class T>
concept RowDestination = Record<T> || FieldType<T>;

// Reads one row into `destination`. A record gets each column in the field
// of the same lower-cased name and keeps the fields that no column names; a
// single value needs exactly one column. On error `destination` is
// unchanged.
template <RowDestination T>
[[nodiscard]] MaybeError ScanRow(T& destination, std::span<const std::string> columns, std::span<const Cell> row) {
  // Names and cells are indexed together below and std::span does not check bounds, so unequal
  // lengths have to be refused first.
  if (columns.size() != row.size()) {
    return ::orvel::Error(
        mzlog::Sprintf("expected %d destination arguments in Scan, not %d", columns.size(), row.size()));
  }
  if constexpr (Record<T>) {
    const auto& table = FieldsOf<T>();
    // Work on a copy of the destination, not on a fresh T, because fields that no column names
    // must keep their values. If the third column fails, the two already stored are dropped with
    // the copy.
    T scratch = destination;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // PostgreSQL folds unquoted names to lower case, so a column selected AS DbID arrives as
      // "dbid" and is found; one selected AS "DbID" keeps its capitals and ends in the error
      // below. When two columns have the same name, both are stored in turn and the later one
      // stays.
      const auto* field = table.Find(columns[i]);
      if (!field)
        return ::orvel::Error(mzlog::Sprintf("missing destination name %s in %s", columns[i], table.TypeName));
      // `why` holds a value only on failure. The column index in the message counts from 0.
      if (auto why = field->Set(scratch, row[i])) {
        return ::orvel::Error(mzlog::Sprintf("Scan error on column index %d, name %q: %s", i, columns[i], *why));
      }
    }
    // Reached only when every column was stored, which makes the whole row arrive at once or not
    // at all.
    destination = std::move(scratch);
    return std::nullopt;
  } else {
    // Also refuses a result without columns, so columns[0] and row[0] exist below.
    if (columns.size() != 1) {
      return ::orvel::Error(mzlog::Sprintf("scannable dest type %s with >1 columns (%d) in result",
                                           detail::TypeName<T>(), columns.size()));
    }
    // No scratch copy is needed here, since ConvertCell itself leaves its target alone on failure.
    if (auto why = ConvertCell(row[0], destination)) {
      return ::orvel::Error(mzlog::Sprintf("Scan error on column index 0, name %q: %s", columns[0], *why));
    }
    return std::nullopt;
  }
}

}  // namespace orvel::dbconn

// clang-format off
#define ORVEL_DB_FE_1(M, T, x) M(T, x)
// A macro cannot expand itself again, so the loop over the fields is unrolled into one macro per
// count: each applies M to its first field and passes the rest to the macro one lower, down to
// ORVEL_DB_FE_1. For (a, b) this gives M(T, a) M(T, b), in that order. Nothing is put between the
// results, so M must supply its own separator; ORVEL_DB_FIELD_ENTRY ends in a comma for this
// reason.
#define ORVEL_DB_FE_2(M, T, x, ...) M(T, x) ORVEL_DB_FE_1(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_3(M, T, x, ...) M(T, x) ORVEL_DB_FE_2(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_4(M, T, x, ...) M(T, x) ORVEL_DB_FE_3(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_5(M, T, x, ...) M(T, x) ORVEL_DB_FE_4(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_6(M, T, x, ...) M(T, x) ORVEL_DB_FE_5(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_7(M, T, x, ...) M(T, x) ORVEL_DB_FE_6(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_8(M, T, x, ...) M(T, x) ORVEL_DB_FE_7(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_9(M, T, x, ...) M(T, x) ORVEL_DB_FE_8(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_10(M, T, x, ...) M(T, x) ORVEL_DB_FE_9(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_11(M, T, x, ...) M(T, x) ORVEL_DB_FE_10(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_12(M, T, x, ...) M(T, x) ORVEL_DB_FE_11(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_13(M, T, x, ...) M(T, x) ORVEL_DB_FE_12(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_14(M, T, x, ...) M(T, x) ORVEL_DB_FE_13(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_15(M, T, x, ...) M(T, x) ORVEL_DB_FE_14(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_16(M, T, x, ...) M(T, x) ORVEL_DB_FE_15(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_17(M, T, x, ...) M(T, x) ORVEL_DB_FE_16(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_18(M, T, x, ...) M(T, x) ORVEL_DB_FE_17(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_19(M, T, x, ...) M(T, x) ORVEL_DB_FE_18(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_20(M, T, x, ...) M(T, x) ORVEL_DB_FE_19(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_21(M, T, x, ...) M(T, x) ORVEL_DB_FE_20(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_22(M, T, x, ...) M(T, x) ORVEL_DB_FE_21(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_23(M, T, x, ...) M(T, x) ORVEL_DB_FE_22(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_24(M, T, x, ...) M(T, x) ORVEL_DB_FE_23(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_25(M, T, x, ...) M(T, x) ORVEL_DB_FE_24(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_26(M, T, x, ...) M(T, x) ORVEL_DB_FE_25(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_27(M, T, x, ...) M(T, x) ORVEL_DB_FE_26(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_28(M, T, x, ...) M(T, x) ORVEL_DB_FE_27(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_29(M, T, x, ...) M(T, x) ORVEL_DB_FE_28(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_30(M, T, x, ...) M(T, x) ORVEL_DB_FE_29(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_31(M, T, x, ...) M(T, x) ORVEL_DB_FE_30(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_32(M, T, x, ...) M(T, x) ORVEL_DB_FE_31(M, T, __VA_ARGS__)
// Every step must call the macro exactly one lower. A wrong number would leave a call with too
// many or too few fields for its parameters.
#define ORVEL_DB_FE_33(M, T, x, ...) M(T, x) ORVEL_DB_FE_32(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_34(M, T, x, ...) M(T, x) ORVEL_DB_FE_33(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_35(M, T, x, ...) M(T, x) ORVEL_DB_FE_34(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_36(M, T, x, ...) M(T, x) ORVEL_DB_FE_35(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_37(M, T, x, ...) M(T, x) ORVEL_DB_FE_36(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_38(M, T, x, ...) M(T, x) ORVEL_DB_FE_37(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_39(M, T, x, ...) M(T, x) ORVEL_DB_FE_38(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_40(M, T, x, ...) M(T, x) ORVEL_DB_FE_39(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_41(M, T, x, ...) M(T, x) ORVEL_DB_FE_40(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_42(M, T, x, ...) M(T, x) ORVEL_DB_FE_41(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_43(M, T, x, ...) M(T, x) ORVEL_DB_FE_42(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_44(M, T, x, ...) M(T, x) ORVEL_DB_FE_43(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_45(M, T, x, ...) M(T, x) ORVEL_DB_FE_44(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_46(M, T, x, ...) M(T, x) ORVEL_DB_FE_45(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_47(M, T, x, ...) M(T, x) ORVEL_DB_FE_46(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_48(M, T, x, ...) M(T, x) ORVEL_DB_FE_47(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_49(M, T, x, ...) M(T, x) ORVEL_DB_FE_48(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_50(M, T, x, ...) M(T, x) ORVEL_DB_FE_49(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_51(M, T, x, ...) M(T, x) ORVEL_DB_FE_50(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_52(M, T, x, ...) M(T, x) ORVEL_DB_FE_51(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_53(M, T, x, ...) M(T, x) ORVEL_DB_FE_52(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_54(M, T, x, ...) M(T, x) ORVEL_DB_FE_53(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_55(M, T, x, ...) M(T, x) ORVEL_DB_FE_54(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_56(M, T, x, ...) M(T, x) ORVEL_DB_FE_55(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_57(M, T, x, ...) M(T, x) ORVEL_DB_FE_56(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_58(M, T, x, ...) M(T, x) ORVEL_DB_FE_57(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_59(M, T, x, ...) M(T, x) ORVEL_DB_FE_58(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_60(M, T, x, ...) M(T, x) ORVEL_DB_FE_59(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_61(M, T, x, ...) M(T, x) ORVEL_DB_FE_60(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_62(M, T, x, ...) M(T, x) ORVEL_DB_FE_61(M, T, __VA_ARGS__)
#define ORVEL_DB_FE_63(M, T, x, ...) M(T, x) ORVEL_DB_FE_62(M, T, __VA_ARGS__)
// The longest list supported. Raising the limit takes three matching changes: a further macro
// here, a further numbered parameter in ORVEL_DB_FE_PICK, and a further name at the front of the
// list in ORVEL_DB_FOR_EACH.
#define ORVEL_DB_FE_64(M, T, x, ...) M(T, x) ORVEL_DB_FE_63(M, T, __VA_ARGS__)
// Expands to its 65th argument and discards the others. The parameters before NAME only count
// positions.
#define ORVEL_DB_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, NAME, ...) NAME
// Chooses the macro for the number of fields by putting the fields ahead of the names 64 down to
// 1, which pushes the right name into position 65. With three fields, ORVEL_DB_FE_64 stands at
// position 4 and ORVEL_DB_FE_3 at position 65. The names must therefore stay in descending order
// without gaps. With 65 or more fields a field name lands in that position instead, and the
// registration does not compile.
#define ORVEL_DB_FOR_EACH(M, T, ...) \
  ORVEL_DB_FE_PICK(__VA_ARGS__, ORVEL_DB_FE_64, ORVEL_DB_FE_63, ORVEL_DB_FE_62, ORVEL_DB_FE_61, ORVEL_DB_FE_60, ORVEL_DB_FE_59, ORVEL_DB_FE_58, ORVEL_DB_FE_57, ORVEL_DB_FE_56, ORVEL_DB_FE_55, ORVEL_DB_FE_54, ORVEL_DB_FE_53, ORVEL_DB_FE_52, ORVEL_DB_FE_51, ORVEL_DB_FE_50, ORVEL_DB_FE_49, ORVEL_DB_FE_48, ORVEL_DB_FE_47, ORVEL_DB_FE_46, ORVEL_DB_FE_45, ORVEL_DB_FE_44, ORVEL_DB_FE_43, ORVEL_DB_FE_42, ORVEL_DB_FE_41, ORVEL_DB_FE_40, ORVEL_DB_FE_39, ORVEL_DB_FE_38, ORVEL_DB_FE_37, ORVEL_DB_FE_36, ORVEL_DB_FE_35, ORVEL_DB_FE_34, ORVEL_DB_FE_33, ORVEL_DB_FE_32, ORVEL_DB_FE_31, ORVEL_DB_FE_30, ORVEL_DB_FE_29, ORVEL_DB_FE_28, ORVEL_DB_FE_27, ORVEL_DB_FE_26, ORVEL_DB_FE_25, ORVEL_DB_FE_24, ORVEL_DB_FE_23, ORVEL_DB_FE_22, ORVEL_DB_FE_21, ORVEL_DB_FE_20, ORVEL_DB_FE_19, ORVEL_DB_FE_18, ORVEL_DB_FE_17, ORVEL_DB_FE_16, ORVEL_DB_FE_15, ORVEL_DB_FE_14, ORVEL_DB_FE_13, ORVEL_DB_FE_12, ORVEL_DB_FE_11, ORVEL_DB_FE_10, ORVEL_DB_FE_9, ORVEL_DB_FE_8, ORVEL_DB_FE_7, ORVEL_DB_FE_6, ORVEL_DB_FE_5, ORVEL_DB_FE_4, ORVEL_DB_FE_3, ORVEL_DB_FE_2, ORVEL_DB_FE_1)(M, T, __VA_ARGS__)
// clang-format on

#define ORVEL_DB_FIELD_ENTRY(Type, field)                                        \
  ::orvel::dbconn::FieldEntry<Type>{::orvel::dbconn::detail::LowerAscii(#field), \
                                    &::orvel::dbconn::detail::SetField<Type, &Type::field>},

// Registers the fields of `Type` (up to 64) for Get, Select and row cursors.
// Use at namespace scope, in the namespace of `Type`.
#define ORVEL_DB_FIELDS(Type, ...)                                                                                  \
  [[maybe_unused]] inline const ::orvel::dbconn::FieldTable<Type>& OrvelDbFields(const Type*) {                     \
    static const ::orvel::dbconn::FieldTable<Type>* const table =                                                   \
        new ::orvel::dbconn::FieldTable<Type>{#Type, {ORVEL_DB_FOR_EACH(ORVEL_DB_FIELD_ENTRY, Type, __VA_ARGS__)}}; \
    return *table;                                                                                                  \
  }

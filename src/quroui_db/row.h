// Reading result rows: typed column access and row records read by column
// name.
//
// A row record is a plain struct plus one declaration, found by
// argument-dependent lookup, that names the column of every field:
//
//   struct ClientPreference {
//     std::string key;
//     std::string value;
//     std::int64_t updated_at = 0;
//   };
//   constexpr auto sql_row(base::Tag<ClientPreference>) {
//     using R = ClientPreference;
//     return db::row<R>(db::column("key", &R::key), db::column("value", &R::value),
//                       db::column("updated_at", &R::updated_at));
//   }
//
// Reading is strict and never positional, so "SELECT *" reads the same
// whatever the physical column order:
//   - every declared column must be in the result, else ColumnNotFound;
//   - a text field takes TEXT or NULL; an integer or boolean field takes
//     INTEGER or NULL; a blob field BLOB or NULL; a floating field REAL,
//     INTEGER or NULL; any other storage class fails with ColumnDecode naming
//     the column (REAL in an integer field, TEXT in an integer field, ...);
//   - NULL is absent in an optional field and 0, false or the empty text in
//     any other; a boolean is false for 0 and true for any other integer;
//     text that is not valid UTF-8 fails; an integer out of a 32-bit field's
//     range fails;
//   - the first failing field ends the read; no partial record is returned.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/field_list.h"
#include "base/record.h"
#include "quroui_db/error.h"

struct sqlite3_stmt;

namespace quroui::db {

// SQLite's storage classes, with SQLite's numbering.
enum class StorageClass { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

// The current row of a statement that has just stepped onto a row. Valid
// until the statement steps again or is released.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string_view column_name(int index) const;
  // The index of the first column with this exact name.
  std::optional<int> column_index(std::string_view name) const;

  StorageClass storage_class(int index) const;
  bool is_null(int index) const { return storage_class(index) == StorageClass::Null; }
  // Raw access with SQLite's own conversions; prefer get<T>().
  std::int64_t integer(int index) const;
  double real(int index) const;
  std::string_view text(int index) const;
  std::span<const std::uint8_t> blob(int index) const;

  // The column as T under the strict rules above.
  template <class T>
  std::expected<T, SqlError> get(int index) const;
  template <class T>
  std::expected<T, SqlError> get(std::string_view name) const {
    std::optional<int> index = column_index(name);
    if (!index) return std::unexpected(SqlError::column_not_found(name));
    return get<T>(*index);
  }

 private:
  sqlite3_stmt* stmt_;
};

// --- column types --------------------------------------------------------------

namespace detail {

// Each reads column `index` under the strict rules; a NULL gives nullopt,
// which the caller turns into absent or the default. A failure is a
// ColumnDecode error naming the column.
std::expected<std::optional<std::string>, SqlError> read_text(const Row& row, int index);
std::expected<std::optional<std::int64_t>, SqlError> read_integer(const Row& row, int index);
std::expected<std::optional<std::int32_t>, SqlError> read_int32(const Row& row, int index);
std::expected<std::optional<double>, SqlError> read_real(const Row& row, int index);
std::expected<std::optional<std::vector<std::uint8_t>>, SqlError> read_blob(const Row& row,
                                                                            int index);

template <class T>
struct ColumnType;

template <>
struct ColumnType<std::string> {
  static auto read(const Row& row, int index) { return read_text(row, index); }
};
template <>
struct ColumnType<std::int64_t> {
  static auto read(const Row& row, int index) { return read_integer(row, index); }
};
template <>
struct ColumnType<std::int32_t> {
  static auto read(const Row& row, int index) { return read_int32(row, index); }
};
template <>
struct ColumnType<bool> {
  static std::expected<std::optional<bool>, SqlError> read(const Row& row, int index) {
    auto v = read_integer(row, index);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::optional<bool>();
    return std::optional<bool>(**v != 0);
  }
};
template <>
struct ColumnType<double> {
  static auto read(const Row& row, int index) { return read_real(row, index); }
};
template <>
struct ColumnType<std::vector<std::uint8_t>> {
  static auto read(const Row& row, int index) { return read_blob(row, index); }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// The types a column can be read as: the base types above and std::optional
// of them.
template <class T>
concept ColumnValue = requires {
  detail::ColumnType<T>::read;
}
|| (detail::IsOptional<T>::value && requires { detail::ColumnType<typename T::value_type>::read; });

template <class T>
std::expected<T, SqlError> Row::get(int index) const {
  if constexpr (detail::IsOptional<T>::value) {
    return detail::ColumnType<typename T::value_type>::read(*this, index);
  } else {
    auto v = detail::ColumnType<T>::read(*this, index);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return T{};
    return std::move(**v);
  }
}

// --- row records -----------------------------------------------------------------

template <class R, class M>
struct ColumnField {
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr ColumnField<R, M> column(std::string_view name, M R::*member) {
  return {name, member};
}

template <class R, class... F>
struct RowDecl {
  base::FieldList<F...> fields;
};

template <class R, class... F>
constexpr RowDecl<R, F...> row(F... fields) {
  return {base::make_field_list(fields...)};
}

// The declaration of a row R that derives from a struct of shared fields B
// (itself declared with sql_row): every column of B's declaration, in its
// order, then `more`. A repository's input record is such a struct, so each
// column is declared once for the input and the row:
//
//   struct RemoteAgentRow : TimestampedRow<RemoteAgentFields> {
//     std::string id;
//     ...
//   };
//   constexpr auto sql_row(base::Tag<RemoteAgentRow>) {
//     using R = RemoteAgentRow;
//     return db::row_extending<R, TimestampedRow<RemoteAgentFields>>(
//         db::column("id", &R::id), ...);
//   }
template <class R, class B, class... F>
constexpr auto row_extending(F... more) {
  static_assert(std::is_base_of_v<B, R>, "a row extends the fields it derives from");
  return base::apply_fields([&](auto... inherited) { return row<R>(inherited..., more...); },
                            sql_row(base::Tag<B>{}).fields);
}

// The row of a table that keeps the two times of its writes: the fields F
// its writer gives, then "created_at" and "updated_at".
template <class F>
struct TimestampedRow : F {
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const TimestampedRow&, const TimestampedRow&) = default;
};
template <class F>
constexpr auto sql_row(base::Tag<TimestampedRow<F>>) {
  using R = TimestampedRow<F>;
  return row_extending<R, F>(column("created_at", &R::created_at),
                             column("updated_at", &R::updated_at));
}

// A type with an sql_row declaration.
template <class T>
concept SqlRow = requires {
  sql_row(base::Tag<T>{});
};

// Calls f(name, value) for every declared column of `record`, in declared
// order. Naming R explicitly visits only the columns of that base of a
// derived record.
template <SqlRow R, class F>
void for_each_column(const R& record, F&& f) {
  static constexpr auto kDecl = sql_row(base::Tag<R>{});
  base::apply_fields([&](const auto&... field) { (f(field.name, record.*(field.member)), ...); },
                     kDecl.fields);
}

// Reads records of type R from the rows of one result set. The columns are
// looked up by name once, on the first row, and reused for the next ones.
template <SqlRow R>
class RowReader {
 public:
  static constexpr auto kDecl = sql_row(base::Tag<R>{});
  static constexpr std::size_t kFields = decltype(kDecl.fields)::kSize;

  // Finds every declared column in the result of `row`'s statement.
  static std::expected<RowReader, SqlError> resolve(const Row& row) {
    RowReader reader;
    std::optional<SqlError> missing;
    std::size_t i = 0;
    base::apply_fields(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (missing) return;
            std::optional<int> index = row.column_index(field.name);
            if (!index) {
              missing = SqlError::column_not_found(field.name);
              return;
            }
            reader.index_[i++] = *index;
          };
          (one(f), ...);
        },
        kDecl.fields);
    if (missing) return std::unexpected(std::move(*missing));
    return reader;
  }

  std::expected<R, SqlError> read(const Row& row) const {
    R out{};
    std::optional<SqlError> failure;
    std::size_t i = 0;
    base::apply_fields(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (failure) return;
            using M = std::remove_cvref_t<decltype(out.*(field.member))>;
            auto value = row.get<M>(index_[i++]);
            if (!value) {
              failure = std::move(value.error());
              return;
            }
            out.*(field.member) = std::move(*value);
          };
          (one(f), ...);
        },
        kDecl.fields);
    if (failure) return std::unexpected(std::move(*failure));
    return out;
  }

 private:
  std::array<int, kFields> index_{};
};

// Reads one record from `row`.
template <SqlRow R>
std::expected<R, SqlError> read_row(const Row& row) {
  auto reader = RowReader<R>::resolve(row);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reader->read(row);
}

}  // namespace quroui::db

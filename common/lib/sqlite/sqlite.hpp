#pragma once
// The one thin wrapper over the SQLite C API: RAII connections, statements and transactions,
// typed binding and reading, and one place that turns SQLite's error codes into our errors.
// Nothing outside this folder includes <sqlite3.h>.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::sqlite {

// Error codes carried in corvane::Error::code for failures from SQLite: "sqlite_" and the
// lower-cased primary result name ("sqlite_busy", "sqlite_constraint", ...). A query that
// expected a row and found none fails with kNoRowsCode and the text "Query returned no rows".
inline constexpr std::string_view kNoRowsCode = "query_returned_no_rows";
inline constexpr std::string_view kNoRowsText = "Query returned no rows";
inline constexpr std::string_view kParameterCountCode = "sqlite_parameter_count";
inline constexpr std::string_view kColumnCountCode = "sqlite_column_count";
inline constexpr std::string_view kConversionCode = "sqlite_conversion";

enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };
std::string_view column_type_name(ColumnType type);

// The primary SQLite result code behind an error made by this wrapper, or -1.
int primary_result_code(const Error& error);
bool is_busy(const Error& error);
bool is_interrupted(const Error& error);
bool is_constraint(const Error& error);
bool is_readonly(const Error& error);
bool is_no_rows(const Error& error);

// Open flags (the SQLite values); combine with |.
namespace open_flags {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kNoMutex = 0x00008000;
}  // namespace open_flags

struct Blob {
  std::span<const std::uint8_t> bytes;
};

class Database;
class StatementCache;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  int column_count() const;

  // Parameters are 1-based as in SQL ("?1").
  Status bind(int index, std::int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, Blob value);
  Status bind(int index, std::nullptr_t);
  template <typename T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds every argument in order, starting at parameter 1; fails without binding anything
  // when the statement takes a different number of parameters.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    if (parameter_count() != static_cast<int>(sizeof...(Args))) {
      return parameter_count_error(static_cast<int>(sizeof...(Args)));
    }
    Status status;
    int index = 0;
    ((status = status.ok() ? bind(++index, args) : status), ...);
    return status;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status run();
  Status reset();
  Status clear_bindings();

  bool is_null(int column) const;
  ColumnType column_type(int column) const;
  std::string column_name(int column) const;

  // A checked read: the stored value must have the requested type (integers for integral and
  // bool, text for strings); NULL is accepted only into an optional. Anything else fails with
  // "Invalid column type {type} at index: {i}, name: {name}".
  template <typename T>
  Result<T> read(int column) const {
    if constexpr (is_optional<T>::value) {
      if (is_null(column)) return T(std::nullopt);
      auto inner = read<typename T::value_type>(column);
      if (!inner) return std::move(inner).error();
      return T(std::move(*inner));
    } else {
      const ColumnType type = column_type(column);
      bool matches = false;
      if constexpr (std::is_same_v<T, std::string>) {
        matches = type == ColumnType::Text;
      } else if constexpr (std::is_integral_v<T>) {
        matches = type == ColumnType::Integer;
      } else if constexpr (std::is_floating_point_v<T>) {
        matches = type == ColumnType::Float || type == ColumnType::Integer;
      } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        matches = type == ColumnType::Blob;
      }
      if (!matches) return conversion_error(column, type);
      return get<T>(column);
    }
  }
  std::int64_t get_int64(int column) const;
  double get_double(int column) const;
  std::string get_text(int column) const;
  // The text of the current row, valid until the next step, reset or read of that column.
  std::string_view get_text_view(int column) const;
  std::vector<std::uint8_t> get_blob(int column) const;

  // Reads the current row's columns 0..N-1 in order, each with the conversion of get<T>; fails
  // without reading when the statement yields a different number of columns.
  //   auto [id, title] = statement.read_all<std::int64_t, std::string>();
  template <typename... Ts>
  Result<std::tuple<Ts...>> read_all() const {
    static_assert(sizeof...(Ts) > 0, "read_all needs at least one column");
    if (column_count() != static_cast<int>(sizeof...(Ts))) {
      return column_count_error(static_cast<int>(sizeof...(Ts)));
    }
    return read_columns<Ts...>(std::index_sequence_for<Ts...>{});
  }
  // The same into existing variables or a row struct's members, in column order:
  //   statement.read_all(row.id, row.title, row.year)
  template <typename... Ts>
  Status read_all(Ts&... out) const {
    auto row = read_all<Ts...>();
    if (!row) return std::move(row).error();
    std::tie(out...) = std::move(*row);
    return {};
  }
  // As read_all, but each column with the checks of read<T>; the first column that fails them
  // fails the row.
  template <typename... Ts>
  Result<std::tuple<Ts...>> read_all_checked() const {
    static_assert(sizeof...(Ts) > 0, "read_all_checked needs at least one column");
    if (column_count() != static_cast<int>(sizeof...(Ts))) {
      return column_count_error(static_cast<int>(sizeof...(Ts)));
    }
    std::tuple<Ts...> row;
    std::optional<Error> failure;
    read_checked_columns(row, failure, std::index_sequence_for<Ts...>{});
    if (failure) return std::move(*failure);
    return row;
  }
  template <typename... Ts>
  Status read_all_checked(Ts&... out) const {
    auto row = read_all_checked<Ts...>();
    if (!row) return std::move(row).error();
    std::tie(out...) = std::move(*row);
    return {};
  }

  template <typename T>
  T get(int column) const {
    if constexpr (is_optional<T>::value) {
      if (is_null(column)) return std::nullopt;
      return get<typename T::value_type>(column);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return get_text(column);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      return get_blob(column);
    } else if constexpr (std::is_same_v<T, bool>) {
      return get_int64(column) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<T>(get_int64(column));
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(get_double(column));
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }

 private:
  friend class Database;
  template <typename T>
  struct is_optional : std::false_type {};
  template <typename T>
  struct is_optional<std::optional<T>> : std::true_type {};

  Statement(sqlite3_stmt* handle, sqlite3* db, std::shared_ptr<StatementCache> cache)
      : handle_(handle), db_(db), cache_(std::move(cache)) {}
  Error parameter_count_error(int given) const;
  Error column_count_error(int wanted) const;
  template <typename... Ts, std::size_t... Columns>
  std::tuple<Ts...> read_columns(std::index_sequence<Columns...>) const {
    return std::tuple<Ts...>{get<Ts>(static_cast<int>(Columns))...};
  }
  template <typename Row, std::size_t... Columns>
  void read_checked_columns(Row& row, std::optional<Error>& failure,
                            std::index_sequence<Columns...>) const {
    (read_checked_column(static_cast<int>(Columns), std::get<Columns>(row), failure), ...);
  }
  template <typename T>
  void read_checked_column(int column, T& out, std::optional<Error>& failure) const {
    if (failure) return;
    auto value = read<T>(column);
    if (!value) {
      failure = std::move(value).error();
      return;
    }
    out = std::move(*value);
  }
  Error conversion_error(int column, ColumnType type) const;
  Status check(int rc) const;
  // Gives the compiled statement back to its connection's cache, or finalises it.
  void release();

  sqlite3_stmt* handle_ = nullptr;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens `path` with `flags` (open_flags). A failed open leaves no handle behind.
  static Result<Database> open(const std::string& path, int flags);

  bool is_open() const { return db_ != nullptr; }
  void close();

  // Runs one or more statements separated by ";" (no parameters).
  Status exec(std::string_view sql);
  // A statement compiled once per connection: a statement that ends goes back to the
  // connection's cache (reset, bindings cleared), and the next prepare of the same text takes it
  // from there instead of compiling the text again.
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds every argument (checking the count) and runs to completion; returns the
  // number of rows changed.
  template <typename... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(args...); !bound) return std::move(bound).error();
    if (auto ran = statement->run(); !ran) return std::move(ran).error();
    return changes();
  }

  // The first column of the first row; fails with "Query returned no rows" when there is none.
  template <typename T, typename... Args>
  Result<T> query_one(std::string_view sql, const Args&... args) {
    auto row = query_optional<T>(sql, args...);
    if (!row) return std::move(row).error();
    if (!row->has_value()) return Error(std::string(kNoRowsText), std::string(kNoRowsCode));
    return std::move(**row);
  }

  template <typename T, typename... Args>
  Result<std::optional<T>> query_optional(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    if (!statement) return std::move(statement).error();
    if (auto bound = statement->bind_all(args...); !bound) return std::move(bound).error();
    auto has_row = statement->step();
    if (!has_row) return std::move(has_row).error();
    if (!*has_row) return std::optional<T>();
    return std::optional<T>(statement->get<T>(0));
  }

  Status set_busy_timeout(std::chrono::milliseconds timeout);
  // Reads one pragma's single value as text (e.g. "journal_mode").
  Result<std::string> pragma_text(std::string_view name);
  Status set_journal_mode_wal();
  Status set_synchronous_normal();
  Status set_foreign_keys(bool on);
  Status set_query_only(bool on);

  // Makes a running statement on this connection stop with SQLITE_INTERRUPT. Safe to call from
  // any thread while the connection is open.
  void interrupt() const;
  // Calls `should_stop` every `period` virtual-machine steps of a running statement; when it
  // answers true the statement ends with an interruption error. An empty function removes it.
  void set_progress_handler(int period, std::function<bool()> should_stop);

  // What a commit hands the connection's log hook: the pages now in the write-ahead log, and a
  // passive checkpoint of that log run right there, on the committing connection.
  class WalCommit {
   public:
    int pages() const { return pages_; }
    Status checkpoint_passive() const;

   private:
    friend class Database;
    WalCommit(sqlite3* db, int pages) : db_(db), pages_(pages) {}
    sqlite3* db_;
    int pages_;
  };
  // Calls `hook` after every commit on this connection that wrote to the write-ahead log. It
  // takes the place of the automatic checkpoint (setting "wal_autocheckpoint" takes it back);
  // an empty function removes it.
  void set_wal_hook(std::function<void(const WalCommit&)> hook);
  bool is_autocommit() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::string filename() const;

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::unique_ptr<std::function<bool()>> progress_;
  std::unique_ptr<std::function<void(const WalCommit&)>> wal_hook_;
};

enum class TransactionKind { Deferred, Immediate, Exclusive };

// A transaction that rolls back unless committed: on destruction, also while unwinding.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db, TransactionKind kind = TransactionKind::Deferred);

  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Database& db() { return *db_; }
  // Commits; when the commit fails and the connection is still inside the transaction, it is
  // rolled back so the connection is never left holding it.
  Status commit();
  Status rollback();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_;
};

}  // namespace corvane::sqlite

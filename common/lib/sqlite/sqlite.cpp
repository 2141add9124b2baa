#include "lib/sqlite/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::sqlite {
namespace {

constexpr std::string_view kCodePrefix = "sqlite_";

std::string primary_code_name(int rc) {
  switch (rc & 0xff) {
    case SQLITE_ERROR: return "error";
    case SQLITE_INTERNAL: return "internal";
    case SQLITE_PERM: return "perm";
    case SQLITE_ABORT: return "abort";
    case SQLITE_BUSY: return "busy";
    case SQLITE_LOCKED: return "locked";
    case SQLITE_NOMEM: return "nomem";
    case SQLITE_READONLY: return "readonly";
    case SQLITE_INTERRUPT: return "interrupt";
    case SQLITE_IOERR: return "ioerr";
    case SQLITE_CORRUPT: return "corrupt";
    case SQLITE_NOTFOUND: return "notfound";
    case SQLITE_FULL: return "full";
    case SQLITE_CANTOPEN: return "cantopen";
    case SQLITE_PROTOCOL: return "protocol";
    case SQLITE_SCHEMA: return "schema";
    case SQLITE_TOOBIG: return "toobig";
    case SQLITE_CONSTRAINT: return "constraint";
    case SQLITE_MISMATCH: return "mismatch";
    case SQLITE_MISUSE: return "misuse";
    case SQLITE_NOLFS: return "nolfs";
    case SQLITE_AUTH: return "auth";
    case SQLITE_RANGE: return "range";
    case SQLITE_NOTADB: return "notadb";
    default: return "code" + std::to_string(rc & 0xff);
  }
}

// The one place where SQLite's result codes become our errors. The text is SQLite's own
// message for the connection (or the code's generic text when there is no connection).
Error make_error(sqlite3* db, int rc) {
  std::string message;
  if (db != nullptr && sqlite3_errcode(db) == rc) {
    message = sqlite3_errmsg(db);
  } else {
    message = sqlite3_errstr(rc);
  }
  return Error(std::move(message), std::string(kCodePrefix) + primary_code_name(rc));
}

// A database holds the user's data: the file is the user's alone, and so are the journal files
// SQLite makes beside it, which take the database's mode. A new file is made 0600 before SQLite
// opens it; an older one readable by others is narrowed on every writing open. In-memory and
// URI names are left to SQLite.
void keep_database_private(const std::string& path, bool create) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  if (create) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) ::chmod(file.c_str(), info.st_mode & S_IRWXU);
  }
}

}  // namespace

// The idle compiled statements of one connection, by SQL text. Bounded: past the limit a
// statement that ends is finalised instead of kept.
class StatementCache {
 public:
  static constexpr std::size_t kMaxIdle = 512;

  ~StatementCache() { clear(); }

  sqlite3_stmt* take(std::string_view sql) {
    if (closed_) return nullptr;
    auto found = idle_.find(sql);
    if (found == idle_.end() || found->second.empty()) return nullptr;
    sqlite3_stmt* handle = found->second.back();
    found->second.pop_back();
    --count_;
    return handle;
  }

  void give_back(sqlite3_stmt* handle) {
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    const char* sql = sqlite3_sql(handle);
    if (closed_ || count_ >= kMaxIdle || sql == nullptr) {
      sqlite3_finalize(handle);
      return;
    }
    auto found = idle_.find(std::string_view(sql));
    if (found == idle_.end()) found = idle_.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
    found->second.push_back(handle);
    ++count_;
  }

  // Finalises every idle statement; statements still in use are finalised when they end.
  void clear() {
    for (auto& [sql, handles] : idle_) {
      for (sqlite3_stmt* handle : handles) sqlite3_finalize(handle);
    }
    idle_.clear();
    count_ = 0;
  }

  void close() {
    clear();
    closed_ = true;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> idle_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

int primary_result_code(const Error& error) {
  static const int known[] = {SQLITE_ERROR,    SQLITE_INTERNAL, SQLITE_PERM,     SQLITE_ABORT,
                              SQLITE_BUSY,     SQLITE_LOCKED,   SQLITE_NOMEM,    SQLITE_READONLY,
                              SQLITE_INTERRUPT, SQLITE_IOERR,   SQLITE_CORRUPT,  SQLITE_NOTFOUND,
                              SQLITE_FULL,     SQLITE_CANTOPEN, SQLITE_PROTOCOL, SQLITE_SCHEMA,
                              SQLITE_TOOBIG,   SQLITE_CONSTRAINT, SQLITE_MISMATCH, SQLITE_MISUSE,
                              SQLITE_NOLFS,    SQLITE_AUTH,     SQLITE_RANGE,    SQLITE_NOTADB};
  if (!error.code.starts_with(kCodePrefix)) return -1;
  for (int rc : known) {
    if (error.code == std::string(kCodePrefix) + primary_code_name(rc)) return rc;
  }
  return -1;
}

bool is_busy(const Error& error) {
  const int rc = primary_result_code(error);
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}
bool is_interrupted(const Error& error) { return primary_result_code(error) == SQLITE_INTERRUPT; }
bool is_constraint(const Error& error) { return primary_result_code(error) == SQLITE_CONSTRAINT; }
bool is_readonly(const Error& error) { return primary_result_code(error) == SQLITE_READONLY; }
bool is_no_rows(const Error& error) { return error.code == kNoRowsCode; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  sqlite3_stmt* handle = std::exchange(handle_, nullptr);
  if (handle == nullptr) return;
  if (cache_) {
    cache_->give_back(handle);
  } else {
    sqlite3_finalize(handle);
  }
  cache_.reset();
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return make_error(db_, rc);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(handle_); }
int Statement::column_count() const { return sqlite3_column_count(handle_); }

Error Statement::parameter_count_error(int given) const {
  return Error("Wrong number of parameters passed to query. Got " + std::to_string(given) +
                   ", needed " + std::to_string(parameter_count()),
               std::string(kParameterCountCode));
}

Error Statement::column_count_error(int wanted) const {
  return Error("Wrong number of columns read from query. Wanted " + std::to_string(wanted) +
                   ", has " + std::to_string(column_count()),
               std::string(kColumnCountCode));
}

Status Statement::bind(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(handle_, index, value));
}
Status Statement::bind(int index, double value) {
  return check(sqlite3_bind_double(handle_, index, value));
}
Status Statement::bind(int index, std::string_view value) {
  return check(sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
}
Status Statement::bind(int index, Blob value) {
  return check(sqlite3_bind_blob64(handle_, index, value.bytes.data(), value.bytes.size(),
                                   SQLITE_TRANSIENT));
}
Status Statement::bind(int index, std::nullptr_t) { return check(sqlite3_bind_null(handle_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_error(db_, rc);
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
  }
}

Status Statement::reset() { return check(sqlite3_reset(handle_)); }
Status Statement::clear_bindings() { return check(sqlite3_clear_bindings(handle_)); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(handle_, column) == SQLITE_NULL;
}
ColumnType Statement::column_type(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(handle_, column));
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(handle_, column);
  return name ? std::string(name) : std::string();
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

Error Statement::conversion_error(int column, ColumnType type) const {
  return Error("Invalid column type " + std::string(column_type_name(type)) +
                   " at index: " + std::to_string(column) + ", name: " + column_name(column),
               std::string(kConversionCode));
}

std::int64_t Statement::get_int64(int column) const {
  return sqlite3_column_int64(handle_, column);
}
double Statement::get_double(int column) const { return sqlite3_column_double(handle_, column); }
std::string Statement::get_text(int column) const {
  const auto* text = sqlite3_column_text(handle_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(handle_, column)));
}
std::string_view Statement::get_text_view(int column) const {
  const auto* text = sqlite3_column_text(handle_, column);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(handle_, column)));
}
std::vector<std::uint8_t> Statement::get_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle_, column));
  const int size = sqlite3_column_bytes(handle_, column);
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

// ---- Database ----

Database::Database(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      progress_(std::move(other.progress_)),
      wal_hook_(std::move(other.wal_hook_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    progress_ = std::move(other.progress_);
    wal_hook_ = std::move(other.wal_hook_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  if (db_ == nullptr) return;
  // close_v2 defers the close until leftover statements are finalised instead of failing.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Database> Database::open(const std::string& path, int flags) {
  // Every page cache, the short-lived one of each temporary b-tree included (a statement checking
  // a column against a list of values builds one per run), starts with a bulk allocation of
  // twenty pages. Freed right away, that block goes back to the system and the next statement
  // faults it in again; pages taken one at a time as needed are reused from the heap instead.
  // It must be set before the library initialises, so once, before the first connection.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    // Nothing here reads the library's memory statistics, and keeping them takes one mutex
    // shared by every connection around every allocation and free.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  if ((flags & open_flags::kReadWrite) != 0) keep_database_private(path, (flags & open_flags::kCreate) != 0);
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = make_error(handle, rc);
    sqlite3_close_v2(handle);
    return error;
  }
  sqlite3_extended_result_codes(handle, 0);
  return Database(handle);
}

Status Database::exec(std::string_view sql) {
  // One statement without parameters runs compiled once, like any prepared statement.
  const std::size_t semicolon = sql.find(';');
  if (semicolon == std::string_view::npos || sql.find_first_not_of(" \t\r\n;", semicolon) == std::string_view::npos) {
    auto statement = prepare(sql.substr(0, semicolon));
    if (statement && statement->parameter_count() == 0) return statement->run();
  }
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return make_error(db_, rc);
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (cache_) {
    if (sqlite3_stmt* cached = cache_->take(sql)) return Statement(cached, db_, cache_);
  }
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &handle, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(handle);
    return make_error(db_, rc);
  }
  if (handle == nullptr) return Error("empty SQL statement", "sqlite_misuse");
  // Only a text that is exactly one statement can be found again by its text.
  const bool whole = tail == nullptr || std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail))
                                                .find_first_not_of(" \t\r\n;") == std::string_view::npos;
  return Statement(handle, db_, whole ? cache_ : nullptr);
}

Status Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
  if (rc != SQLITE_OK) return make_error(db_, rc);
  return {};
}

Result<std::string> Database::pragma_text(std::string_view name) {
  return query_one<std::string>("PRAGMA " + std::string(name));
}

Status Database::set_journal_mode_wal() {
  // journal_mode answers with the mode in force; a file that cannot switch keeps its old mode.
  auto mode = query_one<std::string>("PRAGMA journal_mode=WAL");
  if (!mode) return std::move(mode).error();
  return {};
}

Status Database::set_synchronous_normal() { return exec("PRAGMA synchronous=NORMAL"); }
Status Database::set_foreign_keys(bool on) {
  return exec(on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
}
Status Database::set_query_only(bool on) {
  return exec(on ? "PRAGMA query_only=1" : "PRAGMA query_only=0");
}

void Database::interrupt() const {
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

void Database::set_progress_handler(int period, std::function<bool()> should_stop) {
  if (db_ == nullptr) return;
  if (!should_stop) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    progress_.reset();
    return;
  }
  progress_ = std::make_unique<std::function<bool()>>(std::move(should_stop));
  sqlite3_progress_handler(
      db_, period, [](void* arg) -> int { return (*static_cast<std::function<bool()>*>(arg))() ? 1 : 0; },
      progress_.get());
}
void Database::set_wal_hook(std::function<void(const WalCommit&)> hook) {
  if (db_ == nullptr) return;
  if (!hook) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    wal_hook_.reset();
    return;
  }
  wal_hook_ = std::make_unique<std::function<void(const WalCommit&)>>(std::move(hook));
  sqlite3_wal_hook(
      db_,
      [](void* arg, sqlite3* db, const char*, int pages) -> int {
        (*static_cast<std::function<void(const WalCommit&)>*>(arg))(WalCommit(db, pages));
        return SQLITE_OK;
      },
      wal_hook_.get());
}

Status Database::WalCommit::checkpoint_passive() const {
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Busy: another connection is checkpointing the same log, which is what was asked for.
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return {};
  return make_error(db_, rc);
}

bool Database::is_autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::string Database::filename() const {
  const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  return name != nullptr ? std::string(name) : std::string();
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Database& db, TransactionKind kind) {
  const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  if (auto begun = db.exec(sql); !begun) return std::move(begun).error();
  return Transaction(db);
}

Transaction::~Transaction() {
  if (db_ != nullptr && !db_->is_autocommit()) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  if (db == nullptr) return Error("transaction already finished", "sqlite_misuse");
  Status committed = db->exec("COMMIT");
  if (!committed && !db->is_autocommit()) (void)db->exec("ROLLBACK");
  return committed;
}

Status Transaction::rollback() {
  Database* db = std::exchange(db_, nullptr);
  if (db == nullptr) return Error("transaction already finished", "sqlite_misuse");
  if (db->is_autocommit()) return {};
  return db->exec("ROLLBACK");
}

}  // namespace corvane::sqlite

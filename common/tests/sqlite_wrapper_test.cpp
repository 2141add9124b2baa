#include "lib/sqlite/sqlite.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace corvane::sqlite {
namespace {

Database memory_db() {
  auto db = Database::open(":memory:", open_flags::kReadWrite | open_flags::kCreate);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

TEST(SqliteWrapper, bind_all_binds_typed_values_and_reads_them_back) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n TEXT, b BLOB)").ok());
  const std::uint8_t bytes[] = {0, 1, 255};
  auto changed = db.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{1} << 40, 2.5,
                            std::string("o'clock; DROP TABLE t"), std::optional<std::string>(),
                            Blob{bytes});
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, 1);

  auto statement = db.prepare("SELECT i, r, s, n, b FROM t");
  ASSERT_TRUE(statement.ok());
  ASSERT_TRUE(*statement->step());
  EXPECT_EQ(statement->get<std::int64_t>(0), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(statement->get<double>(1), 2.5);
  EXPECT_EQ(statement->get<std::string>(2), "o'clock; DROP TABLE t");
  EXPECT_EQ(statement->get<std::optional<std::string>>(3), std::nullopt);
  EXPECT_EQ(statement->get_blob(4), (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_FALSE(*statement->step());
}

TEST(SqliteWrapper, bind_all_rejects_a_wrong_parameter_count) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a, b)").ok());
  auto too_few = db.execute("INSERT INTO t VALUES (?1, ?2)", 1);
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error().code, kParameterCountCode);
  auto too_many = db.execute("INSERT INTO t VALUES (?1, ?2)", 1, 2, 3);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
}

// One row of every kind read_all converts; the NULL column is read once into an optional
// (nullopt) and once into a plain value (SQLite's zero value), as the two call-site forms do.
TEST(SqliteWrapper, read_all_reads_each_column_in_order_with_its_conversion) {
  Database db = memory_db();
  const std::uint8_t bytes[] = {0, 7, 255};
  ASSERT_TRUE(db.execute("CREATE TABLE t(i, r, s, n, b)").ok());
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1, ?2, ?3, NULL, ?4)", std::int64_t{1} << 40, 2.5,
                         std::string("a\0b", 3), Blob{bytes})
                  .ok());
  auto statement = db.prepare("SELECT i, r, s, n, b FROM t");
  ASSERT_TRUE(statement.ok() && *statement->step());

  auto typed = statement->read_all<std::int64_t, double, std::string, std::optional<std::string>,
                                   std::vector<std::uint8_t>>();
  ASSERT_TRUE(typed.ok()) << typed.error().message;
  const auto& [big, real, text, missing, blob] = *typed;
  EXPECT_EQ(big, std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(real, 2.5);
  EXPECT_EQ(text, std::string("a\0b", 3));
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0, 7, 255}));

  struct Row {
    bool is_set = false;
    int whole = -1;
    std::optional<double> real;
    std::string null_text = "unchanged";
    std::optional<std::vector<std::uint8_t>> blob;
  } row;
  auto as_members = db.prepare("SELECT i, 42, r, n, b FROM t");
  ASSERT_TRUE(as_members.ok() && *as_members->step());
  ASSERT_TRUE(as_members->read_all(row.is_set, row.whole, row.real, row.null_text, row.blob).ok());
  EXPECT_TRUE(row.is_set);
  EXPECT_EQ(row.whole, 42);
  EXPECT_EQ(row.real, 2.5);
  EXPECT_EQ(row.null_text, "");
  EXPECT_EQ(row.blob, (std::vector<std::uint8_t>{0, 7, 255}));

  auto nulls = db.prepare("SELECT NULL, NULL, NULL");
  ASSERT_TRUE(nulls.ok() && *nulls->step());
  std::int64_t zero = -1;
  std::optional<std::int64_t> absent = 5;
  std::vector<std::uint8_t> empty = {1};
  ASSERT_TRUE(nulls->read_all(zero, absent, empty).ok());
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_TRUE(empty.empty());
}

// Each row: the columns, and the index of the first column read_all_checked refuses (-1: none).
TEST(SqliteWrapper, read_all_checked_refuses_the_first_column_of_the_wrong_type) {
  struct Case {
    const char* select;
    int first_refused;
  };
  const Case cases[] = {
      {"SELECT 7, 'text', NULL, x'00ff'", -1},
      {"SELECT 'seven', 'text', NULL, x'00ff'", 0},
      {"SELECT 7, 8, NULL, x'00ff'", 1},
      {"SELECT 7, NULL, 'not null', x'00ff'", 1},
      {"SELECT 7, 'text', 'not a number', 'text, not a blob'", 2},
      {"SELECT 7, 'text', 9, 'text, not a blob'", 3},
  };
  Database db = memory_db();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    auto statement = db.prepare(c.select);
    ASSERT_TRUE(statement.ok() && *statement->step());
    std::int64_t number = -1;
    std::string text = "unchanged";
    std::optional<std::int64_t> maybe = 5;
    std::vector<std::uint8_t> blob;
    auto read = statement->read_all_checked(number, text, maybe, blob);
    if (c.first_refused < 0) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(number, 7);
      EXPECT_EQ(text, "text");
      EXPECT_EQ(maybe, std::nullopt);
      EXPECT_EQ(blob, (std::vector<std::uint8_t>{0, 255}));
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, kConversionCode);
    EXPECT_NE(read.error().message.find("index: " + std::to_string(c.first_refused)),
              std::string::npos)
        << read.error().message;
    EXPECT_EQ(text, "unchanged");
  }
}

// The destinations' count is fixed by the type list at compile time; the query's column count is
// known only once prepared, so a mismatch either way fails and leaves the destinations alone.
TEST(SqliteWrapper, read_all_rejects_a_wrong_column_count) {
  Database db = memory_db();
  auto statement = db.prepare("SELECT 1, 'two'");
  ASSERT_TRUE(statement.ok() && *statement->step());
  static_assert(std::tuple_size_v<decltype(statement->read_all<int, std::string>())::value_type> == 2);

  std::int64_t first = -1;
  auto too_few = statement->read_all(first);
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error().code, kColumnCountCode);
  EXPECT_EQ(first, -1);

  std::string second;
  std::string third = "kept";
  auto too_many = statement->read_all(first, second, third);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().code, kColumnCountCode);
  EXPECT_EQ(third, "kept");
  auto checked = statement->read_all_checked(first, second, third);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().code, kColumnCountCode);

  ASSERT_TRUE(statement->read_all(first, second).ok());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, "two");
}

TEST(SqliteWrapper, errors_carry_sqlite_text_and_a_classifying_code) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a TEXT NOT NULL UNIQUE)").ok());
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", "x").ok());
  auto duplicate = db.execute("INSERT INTO t VALUES (?1)", "x");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_TRUE(is_constraint(duplicate.error()));
  EXPECT_EQ(duplicate.error().message, "UNIQUE constraint failed: t.a");

  auto bad_sql = db.prepare("SELEC 1");
  ASSERT_FALSE(bad_sql.ok());
  EXPECT_NE(bad_sql.error().message.find("syntax error"), std::string::npos);

  auto none = db.query_one<std::int64_t>("SELECT a FROM t WHERE a = ?1", "y");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(is_no_rows(none.error()));
  EXPECT_EQ(none.error().message, kNoRowsText);
}

TEST(SqliteWrapper, open_failure_leaves_no_handle_and_reports_cantopen) {
  auto missing = Database::open("/nonexistent-dir-for-test/x.sqlite", open_flags::kReadOnly);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(primary_result_code(missing.error()), 14);  // SQLITE_CANTOPEN
}

TEST(SqliteWrapper, transaction_rolls_back_unless_committed_also_during_unwinding) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(a)").ok());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_TRUE(db.is_autocommit());
  try {
    auto tx = Transaction::begin(db, TransactionKind::Immediate);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2)").ok());
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db.is_autocommit());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (3)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT a FROM t"), 3);
}

TEST(SqliteWrapper, failed_commit_never_leaves_the_transaction_open) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
                      "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)")
                  .ok());
  auto tx = Transaction::begin(db);
  ASSERT_TRUE(db.execute("INSERT INTO c VALUES (42)").ok());
  auto committed = tx->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_TRUE(is_constraint(committed.error()));
  EXPECT_TRUE(db.is_autocommit());
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM c"), 0);
}

TEST(SqliteWrapper, interrupt_from_another_thread_stops_a_running_query) {
  Database db = memory_db();
  std::thread interrupter([&db] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    db.interrupt();
  });
  auto endless = db.query_one<std::int64_t>(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT MAX(x) FROM n");
  interrupter.join();
  ASSERT_FALSE(endless.ok());
  EXPECT_TRUE(is_interrupted(endless.error()));
}

TEST(SqliteWrapper, pragmas_and_busy_timeout_between_two_connections) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("sqlite-wrapper-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.sqlite").string();
  auto writer = Database::open(path, open_flags::kReadWrite | open_flags::kCreate);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->set_journal_mode_wal().ok());
  ASSERT_TRUE(writer->set_foreign_keys(true).ok());
  EXPECT_EQ(*writer->pragma_text("journal_mode"), "wal");
  EXPECT_EQ(*writer->query_one<std::int64_t>("PRAGMA foreign_keys"), 1);
  ASSERT_TRUE(writer->exec("CREATE TABLE t(a)").ok());

  auto other = Database::open(path, open_flags::kReadWrite);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->set_busy_timeout(std::chrono::milliseconds(50)).ok());
  auto held = Transaction::begin(*writer, TransactionKind::Immediate);
  ASSERT_TRUE(held.ok());
  auto blocked = other->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(is_busy(blocked.error()));

  ASSERT_TRUE(other->set_query_only(true).ok());
  ASSERT_TRUE(held->commit().ok());
  auto refused = other->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is_readonly(refused.error()));
  std::filesystem::remove_all(dir);
}

TEST(SqliteWrapper, databases_and_their_journal_files_are_the_users_alone) {
  const auto dir = std::filesystem::temp_directory_path() / ("sqlite-private-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto mode_of = [](const std::filesystem::path& file) {
    return std::filesystem::status(file).permissions() & std::filesystem::perms::mask;
  };
  using std::filesystem::perms;
  const auto private_file = perms::owner_read | perms::owner_write;
  // Under the usual 022 mask SQLite alone would make every one of them 0644.
  const mode_t previous_mask = ::umask(022);

  const std::string fresh = (dir / "fresh.sqlite").string();
  {
    auto db = Database::open(fresh, open_flags::kReadWrite | open_flags::kCreate);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->set_journal_mode_wal().ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t(a); INSERT INTO t VALUES (1)").ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(fresh + suffix)) << suffix;
      EXPECT_EQ(mode_of(fresh + suffix), private_file) << suffix;
    }
  }

  // An older catalogue left readable to others is narrowed by the next writer, not by a reader.
  const std::string older = (dir / "older.sqlite").string();
  ASSERT_TRUE(Database::open(older, open_flags::kReadWrite | open_flags::kCreate).ok());
  std::filesystem::permissions(older, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  ASSERT_TRUE(Database::open(older, open_flags::kReadOnly).ok());
  EXPECT_NE(mode_of(older), private_file);
  ASSERT_TRUE(Database::open(older, open_flags::kReadWrite).ok());
  EXPECT_EQ(mode_of(older), private_file);

  ::umask(previous_mask);
  std::filesystem::remove_all(dir);
}

TEST(SqliteWrapper, reused_statements_start_fresh_and_one_in_use_is_never_handed_out_twice) {
  Database db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)").ok());
  const std::string text = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  {
    auto outer = db.prepare(text);
    ASSERT_TRUE(outer.ok() && outer->bind_all(1).ok());
    ASSERT_TRUE(*outer->step());
    // The same text while the first statement is still stepping: a statement of its own.
    auto inner = db.prepare(text);
    ASSERT_TRUE(inner.ok() && inner->bind_all(2).ok());
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(inner->get_int64(0), 2);
    EXPECT_EQ(outer->get_int64(0), 1);
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(outer->get_int64(0), 2);
  }
  // A statement taken back from the cache has no bindings left and starts from its first row.
  auto again = db.prepare(text);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again->step());
  ASSERT_TRUE(again->reset().ok() && again->bind_all(0).ok());
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->get_int64(0), 1);
  // A schema change under a cached statement is picked up.
  again = Statement();
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 5").ok());
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT COUNT(*) FROM t WHERE v >= ?1", 0), 2);
  EXPECT_EQ(*db.query_one<std::int64_t>("SELECT w FROM t WHERE v >= ?1 ORDER BY v", 0), 5);
}

}  // namespace
}  // namespace corvane::sqlite

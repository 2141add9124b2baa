#pragma once
// The idle read-only connections of the governed reads, kept between reads so that a read
// does not pay for opening the catalogue, loading its schema, preparing its statements and
// filling a cold page cache. A connection is handed out only for the catalogue file it was
// opened on (same path, same file), only after the read gate let the read through, and comes
// back only from a read that finished cleanly: never after a cancellation or interrupt, never
// inside a transaction. Each statement starts its own read transaction, so a kept connection
// sees every commit made before the statement started.

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace corvane::local_core_adapter {
struct LocalCoreHandle;
}

namespace corvane::local_library::read_governance {

class PooledReadConnection {
 public:
  PooledReadConnection(sqlite::Database db, std::filesystem::path path, dev_t device, ino_t inode)
      : db_(std::move(db)), path_(std::move(path)), device_(device), inode_(inode) {}
  sqlite::Database& db() { return db_; }

 private:
  friend class ReadConnectionPool;
  sqlite::Database db_;
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
};

// The engine handle holds the one pool its governed reads use.
class ReadConnectionPool {
 public:
  // `db_path` once a connection on it passed the read gate of `core` and opened
  // (open_read_pool_connection); later calls on the same path answer at once.
  Result<std::filesystem::path> verify(local_core_adapter::LocalCoreHandle& core, const std::filesystem::path& db_path);
  // An idle connection on `db_path`, or a newly opened one (open_read_pool_connection); the
  // read gate of `core` is applied either way.
  Result<PooledReadConnection> check_out(local_core_adapter::LocalCoreHandle& core, const std::filesystem::path& db_path);
  // Keeps the connection for the next read, or closes it when `reusable` is false, when it is
  // inside a transaction or when enough are kept.
  void give_back(PooledReadConnection connection, bool reusable);
  // Forgets the verified path and closes every idle connection.
  void clear();
  std::size_t idle_count();

 private:
  std::mutex verified_mutex_;  // guards verified_path_; held while the path is verified
  std::optional<std::filesystem::path> verified_path_;
  std::mutex idle_mutex_;  // guards idle_
  std::vector<PooledReadConnection> idle_;
};

}  // namespace corvane::local_library::read_governance

#include "local_library/reads/read_connection_pool.hpp"

#include <sys/stat.h>

#include "local_library/reads/read_governance.hpp"

namespace corvane::local_library::read_governance {
namespace {

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

}  // namespace

Result<std::filesystem::path> ReadConnectionPool::verify(local_core_adapter::LocalCoreHandle& core,
                                                         const std::filesystem::path& db_path) {
  std::lock_guard lock(verified_mutex_);
  if (verified_path_ && *verified_path_ == db_path) return db_path;
  auto verified = open_read_pool_connection(core, db_path);
  if (!verified) return std::move(verified).error();
  verified->close();
  verified_path_ = db_path;
  return db_path;
}

Result<PooledReadConnection> ReadConnectionPool::check_out(local_core_adapter::LocalCoreHandle& core,
                                                          const std::filesystem::path& db_path) {
  if (auto refused = refuse_pool_connection(core, db_path); !refused) return std::move(refused).error();
  const auto identity = file_identity(db_path);
  std::vector<PooledReadConnection> stale;
  std::optional<PooledReadConnection> found;
  {
    std::lock_guard lock(idle_mutex_);
    auto& kept = idle_;
    // A connection on another path, or on a file that has since been replaced, is dropped.
    for (auto& connection : kept) {
      const bool current = identity && connection.path_ == db_path && connection.device_ == identity->first &&
                           connection.inode_ == identity->second;
      if (current && !found) {
        found.emplace(std::move(connection));
      } else if (!current) {
        stale.push_back(std::move(connection));
      }
    }
    std::erase_if(kept, [](PooledReadConnection& connection) { return !connection.db_.is_open(); });
  }
  stale.clear();  // closed outside the lock
  if (found) return std::move(*found);
  auto opened = open_read_pool_connection(core, db_path);
  if (!opened) return std::move(opened).error();
  const auto opened_identity = identity ? identity : file_identity(db_path);
  if (!opened_identity) return PooledReadConnection(std::move(*opened), db_path, 0, 0);
  return PooledReadConnection(std::move(*opened), db_path, opened_identity->first, opened_identity->second);
}

void ReadConnectionPool::give_back(PooledReadConnection connection, bool reusable) {
  connection.db_.set_progress_handler(0, {});
  if (!reusable || !connection.db_.is_autocommit() || connection.inode_ == 0) return;
  std::lock_guard lock(idle_mutex_);
  if (idle_.size() >= kMaxRunningReads) return;
  idle_.push_back(std::move(connection));
}

void ReadConnectionPool::clear() {
  {
    std::lock_guard lock(verified_mutex_);
    verified_path_.reset();
  }
  std::vector<PooledReadConnection> closing;
  {
    std::lock_guard lock(idle_mutex_);
    closing.swap(idle_);
  }
}

std::size_t ReadConnectionPool::idle_count() {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

}  // namespace corvane::local_library::read_governance

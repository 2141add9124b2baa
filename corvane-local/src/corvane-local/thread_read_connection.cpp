#include "corvane-local/thread_read_connection.hpp"

#include "common/tracing.hpp"
#include "corvane-local/db/connection.hpp"

namespace corvane::local {
namespace {

thread_local ThreadReadConnection* t_current = nullptr;

// Row lookups by key touch a few pages each; the operating system caches the file, so a small
// page cache per thread keeps memory flat however many threads read.
constexpr std::string_view kSmallCache = "PRAGMA cache_size = -512";

}  // namespace

ThreadReadConnection::ThreadReadConnection(const std::filesystem::path& db_path)
    : db_path_(db_path), previous_(t_current) {
  auto opened = db::open_read_connection(db_path);
  if (opened) (void)opened->exec(kSmallCache);
  if (!opened) {
    tracing::emit(tracing::Level::Warn, "corvane_local::db",
                  "thread read connection unavailable — using the shared one",
                  {{"error", opened.error().message}});
    return;
  }
  connection_ = std::make_unique<ConnectionMutex>(std::move(*opened));
  t_current = this;
}

ThreadReadConnection::~ThreadReadConnection() {
  if (t_current == this) t_current = previous_;
}

ConnectionMutex* ThreadReadConnection::of_this_thread(const std::filesystem::path& db_path) {
  for (ThreadReadConnection* held = t_current; held != nullptr; held = held->previous_) {
    if (held->connection_ && held->db_path_ == db_path) return held->connection_.get();
  }
  return nullptr;
}

}  // namespace corvane::local

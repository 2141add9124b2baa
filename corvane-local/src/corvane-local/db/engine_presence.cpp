#include "corvane-local/db/engine_presence.hpp"

namespace corvane::local::db::engine_presence {

std::filesystem::path presence_file_path(const std::filesystem::path& db_path) {
  return lock_liveness::sibling_path(db_path, ".engine.lock");
}

Result<EnginePresence> EnginePresence::join(const std::filesystem::path& db_path, bool& alone) {
  auto file = lock_liveness::LockFile::open(presence_file_path(db_path), true);
  if (!file) return std::move(file).error();
  auto exclusive = file->try_lock();
  if (!exclusive) return std::move(exclusive).error();
  alone = *exclusive == lock_liveness::LockFile::Attempt::Granted;
  // Openers run one at a time under the migration lock, so none can slip in between the test
  // and the shared hold that follows it.
  auto shared = file->try_lock_shared();
  if (!shared) return std::move(shared).error();
  if (*shared != lock_liveness::LockFile::Attempt::Granted) return Error("engine presence lock busy", "io");
  return EnginePresence(std::move(*file));
}

}  // namespace corvane::local::db::engine_presence

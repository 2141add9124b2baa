#pragma once
// Which processes have the catalogue's engine open for writing. Each open engine holds a shared
// flock on a file beside the catalogue for as long as it lives; the kernel drops it when its
// process dies. An engine that finds no other holder when it opens knows that every job still
// marked running was claimed by a process that has ended.

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "corvane-local/db/lock_liveness.hpp"

namespace corvane::local::db::engine_presence {

std::filesystem::path presence_file_path(const std::filesystem::path& db_path);

class EnginePresence {
 public:
  // Joins the engines open on the catalogue; `alone` tells whether no other was open (this
  // process's other engines included).
  static Result<EnginePresence> join(const std::filesystem::path& db_path, bool& alone);

 private:
  explicit EnginePresence(lock_liveness::LockFile file) : file_(std::move(file)) {}
  lock_liveness::LockFile file_;
};

}  // namespace corvane::local::db::engine_presence

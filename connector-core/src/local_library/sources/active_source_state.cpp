#include "local_library/sources/active_source_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "local_library/engine_handle/local_core_handle.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::local_core_adapter {

std::filesystem::path active_source_state_path() { return auth::app_support_dir() / "local-core" / "sources.json"; }

Result<ActiveSourceState> load_active_source_state() {
  const std::filesystem::path path = active_source_state_path();
  std::error_code error;
  (void)std::filesystem::status(path, error);
  if (error) return ActiveSourceState{};
  auto text = corvane::fs::read_file(path, 16u * 1024 * 1024);
  if (!text) return fail(fmt::format("failed reading {}: {}", path.string(), text.error().message));
  auto parsed = json::parse_strict(*text);
  if (!parsed) return fail(fmt::format("failed parsing {}: {}", path.string(), parsed.error().message));
  const auto paths = parsed->is_object() ? parsed->find("active_paths") : parsed->end();
  if (!parsed->is_object() || paths == parsed->end()) {
    return fail(fmt::format("failed parsing {}: missing field `active_paths`", path.string()));
  }
  if (!paths->is_array()) return fail(fmt::format("failed parsing {}: invalid type for `active_paths`", path.string()));
  ActiveSourceState state;
  for (const auto& entry : *paths) {
    if (!entry.is_string()) return fail(fmt::format("failed parsing {}: invalid type in `active_paths`", path.string()));
    state.active_paths.push_back(entry.get<std::string>());
  }
  return state;
}

Status save_active_source_state(LocalCoreHandle& core, const ActiveSourceState& state) {
  const std::filesystem::path path = active_source_state_path();
  nlohmann::ordered_json document;
  document["active_paths"] = state.active_paths;
  const std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Serialises this program's writers; the flock below keeps the other program out too.
  std::lock_guard guard(core.active_source_state_save);
  std::error_code error;
  if (!std::filesystem::is_directory(path.parent_path(), error)) {
    return fail(fmt::format("failed writing {}: No such file or directory (os error 2)", path.string()));
  }
  const std::filesystem::path lock_path = path.parent_path() / ".sources.json.lock";
  corvane::fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.valid()) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Every scan saves the list; an unchanged one is left in place, sparing the synced
  // replacement.
  if (auto current = corvane::fs::read_file(path, text.size()); current && *current == text) return {};
  if (auto written = corvane::fs::write_file_atomic(path, text, corvane::fs::FileMode::Private); !written) {
    return fail(fmt::format("failed writing {}: {}", path.string(), written.error().message));
  }
  return {};
}

Status reset_active_source_paths(LocalCoreHandle& core) { return save_active_source_state(core, ActiveSourceState{}); }

}  // namespace corvane::local_core_adapter

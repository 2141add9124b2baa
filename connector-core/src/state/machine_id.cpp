#include "state/machine_id.hpp"

#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/random.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::tunnel {
namespace {

std::string host_name() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return "corvane";
  std::string name(buffer.data());
  return name.empty() ? std::string("corvane") : name;
}

}  // namespace

std::string get_machine_id() {
  // One writer at a time in this process, so two first callers store one identifier.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const auto path = auth::app_support_dir() / "machine_id";
  if (auto stored = fs::read_file(path, 4096)) {
    const std::string_view trimmed = ascii::trim(*stored);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // An identifier that could not be stored still names this process to the backend: every
  // later call answers the same one (and tries again to store it) instead of minting another.
  static std::optional<std::string> unsaved;
  const std::string made = unsaved.value_or(host_name() + "-" + random::uuid_v4_text().substr(0, 8));
  Status stored = fs::create_private_dirs(path.parent_path());
  if (stored) stored = fs::write_file_atomic(path, made, fs::FileMode::Private);
  if (!stored) {
    CORVANE_LOG_WARN("corvane_connector_core::tunnel", "[Tunnel] failed to write machine_id to {}: {}", path.string(),
                     stored.error().message);
    unsaved = made;
    return made;
  }
  unsaved.reset();
  CORVANE_LOG_INFO("corvane_connector_core::tunnel", "[Tunnel] machine_id generated: {}", made);
  return made;
}

}  // namespace corvane::tunnel

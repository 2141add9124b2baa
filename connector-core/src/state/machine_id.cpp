#include "state/machine_id.hpp"

#include <unistd.h>

#include <array>
#include <mutex>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/random.hpp"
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
  const std::string made = host_name() + "-" + random::uuid_v4_text().substr(0, 8);
  if (!fs::create_private_dirs(path.parent_path())) return {};
  if (!fs::write_file_atomic(path, made)) return {};
  return made;
}

}  // namespace corvane::tunnel

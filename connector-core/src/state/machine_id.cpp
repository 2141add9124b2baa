#include "state/machine_id.hpp"

#include <sys/auxv.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/hash.hpp"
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

// 8 hex digits drawn once per process: the kernel hands every process 16 random bytes at exec
// (AT_RANDOM), fixed for its life. Those bytes also seed the C library's stack guard, so they
// are only ever shown through a one-way digest.
std::string process_random_hex8() {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(::getauxval(AT_RANDOM));
  hash::Sha256Hasher hasher;
  hasher.update(std::string_view("corvane machine id"));
  if (bytes != nullptr) hasher.update(std::span<const std::uint8_t>(bytes, 16));
  const hash::Sha256Digest digest = hasher.finish();
  return hash::to_hex(std::span<const std::uint8_t>(digest.data(), 4));
}

}  // namespace

std::string get_machine_id() {
  const auto path = auth::app_support_dir() / "machine_id";
  if (auto stored = fs::read_file(path, 4096)) {
    const std::string_view trimmed = ascii::trim(*stored);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Every attempt in this process makes the same identifier: two first callers store one, and
  // one that could not be stored still names this process to the backend on every later call
  // (each of which tries again to store it) instead of a new one being minted.
  const std::string made = host_name() + "-" + process_random_hex8();
  Status stored = fs::create_private_dirs(path.parent_path());
  if (stored) stored = fs::write_file_atomic(path, made, fs::FileMode::Private);
  if (!stored) {
    CORVANE_LOG_WARN("corvane_connector_core::tunnel", "[Tunnel] failed to write machine_id to {}: {}", path.string(),
                     stored.error().message);
    return made;
  }
  CORVANE_LOG_INFO("corvane_connector_core::tunnel", "[Tunnel] machine_id generated: {}", made);
  return made;
}

}  // namespace corvane::tunnel

#include "remote/relay_token.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/random.hpp"
#include "logging/log_files.hpp"
#include "logging/logging.hpp"
#include "state/machine_id.hpp"

namespace corvane::zelto_bridge {
namespace {

constexpr std::string_view kRelayTokenTarget = "corvane_connector_core::zelto_bridge";

struct RelayTokenSlot {
  std::mutex mutex;  // guards token
  std::optional<std::string> token;
};

RelayTokenSlot& relay_token_slot() {
  static RelayTokenSlot slot;
  return slot;
}

// The token is a secret: its UUID's 122 random bits come straight from getrandom(2).
std::optional<std::string> mint_relay_token() {
  std::array<std::uint8_t, 16> bytes{};
  if (!random::fill_secure(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string token = "relay_";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) token += '-';
    token += fmt::format("{:02x}", bytes[i]);
  }
  return token;
}

void write_harness_file(const std::string& machine_id, const std::string& token) {
  const auto path = relay_harness_file_path();
  if (!path) return;
  if (!fs::create_private_dirs(path->parent_path())) return;
  nlohmann::ordered_json document;
  document["machine_id"] = machine_id;
  document["relay_token"] = token;
  // A failed write is ignored: the file only serves an outside harness.
  (void)fs::write_file_atomic(*path, document.dump(), fs::FileMode::Private);
}

}  // namespace

std::optional<std::filesystem::path> relay_harness_file_path() {
  const char* value = std::getenv(kRelayHarnessFileVariable);
  if (value == nullptr || std::string_view(value) != "1") return std::nullopt;
  return logging::private_runtime_dir() / "corvane-harness-relay-config.json";
}

void init_relay_token_at_process_start() {
  std::string token;
  {
    auto& slot = relay_token_slot();
    const std::lock_guard lock(slot.mutex);
    if (slot.token) return;
    slot.token = mint_relay_token();
    if (!slot.token) {
      CORVANE_LOG_WARN(kRelayTokenTarget, "[ZELTO] relay_token not minted: no secure randomness");
      return;
    }
    token = *slot.token;
  }
  const std::string machine_id = tunnel::get_machine_id();
  write_harness_file(machine_id, token);
  CORVANE_LOG_INFO(kRelayTokenTarget, "[ZELTO] relay_token minted at process start machine_id={} token_len={}",
                   machine_id, token.size());
}

std::optional<std::string> relay_token_snapshot() {
  auto& slot = relay_token_slot();
  const std::lock_guard lock(slot.mutex);
  return slot.token;
}

}  // namespace corvane::zelto_bridge

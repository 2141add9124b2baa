#include "transport/transport_session.hpp"

#include <atomic>

#include "common/hash.hpp"
#include "logging/logging.hpp"

namespace corvane::transport_session {
namespace {

// Set once and never freed: readers hold the pointer without a lock.
std::atomic<const std::string*> stored_token{nullptr};

}  // namespace

void init_transport_session_token(std::span<const std::uint8_t> secret) {
  if (stored_token.load(std::memory_order_acquire) != nullptr) return;
  const std::string_view key(reinterpret_cast<const char*>(secret.data()), secret.size());
  const auto digest = hash::hmac_sha256(key, kTokenLabel);
  auto* minted = new std::string(hash::to_hex(digest));
  const std::string* expected = nullptr;
  if (!stored_token.compare_exchange_strong(expected, minted, std::memory_order_acq_rel)) {
    delete minted;
    return;
  }
  CORVANE_LOG_INFO("corvane_connector_core::transport_session", "[Transport] session token minted at boot token_len={}",
                   minted->size());
}

std::optional<std::string> transport_session_token() {
  const std::string* token = stored_token.load(std::memory_order_acquire);
  if (token == nullptr) return std::nullopt;
  return *token;
}

bool validate_transport_session_token(std::string_view presented) {
  const std::string* token = stored_token.load(std::memory_order_acquire);
  if (token == nullptr || presented.size() != token->size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ (*token)[i]);
  }
  return difference == 0;
}

}  // namespace corvane::transport_session

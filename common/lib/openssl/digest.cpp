#include "lib/openssl/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::openssl {
namespace {

[[noreturn]] void fail_fatally(const char* operation) {
  char reason[256] = "unknown error";
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  std::fprintf(stderr, "libcrypto: %s failed: %s\n", operation, reason);
  std::abort();
}

// Fetched once: implicit fetching on every init costs a provider lookup per digest.
const EVP_MD* fetched_digest(DigestAlgorithm algorithm) {
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = algorithm == DigestAlgorithm::Sha1 ? sha1 : sha256;
  if (md == nullptr) fail_fatally("EVP_MD_fetch");
  return md;
}

}  // namespace

std::size_t digest_size(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::Sha1 ? 20 : 32;
}

struct DigestContext::Handle {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context;
  const EVP_MD* md = nullptr;

  void init() {
    if (EVP_DigestInit_ex2(context.get(), md, nullptr) != 1) fail_fatally("EVP_DigestInit_ex2");
  }
};

DigestContext::DigestContext(DigestAlgorithm algorithm) : handle_(std::make_unique<Handle>()) {
  handle_->context.reset(EVP_MD_CTX_new());
  if (!handle_->context) fail_fatally("EVP_MD_CTX_new");
  handle_->md = fetched_digest(algorithm);
  handle_->init();
}

DigestContext::~DigestContext() = default;
DigestContext::DigestContext(DigestContext&&) noexcept = default;
DigestContext& DigestContext::operator=(DigestContext&&) noexcept = default;

void DigestContext::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(handle_->context.get(), data.data(), data.size()) != 1) {
    fail_fatally("EVP_DigestUpdate");
  }
}

void DigestContext::finish(std::span<std::uint8_t> out) {
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(handle_->context.get(), buffer, &length) != 1) {
    fail_fatally("EVP_DigestFinal_ex");
  }
  for (std::size_t i = 0; i < out.size() && i < length; ++i) out[i] = buffer[i];
  handle_->init();
}

void digest(DigestAlgorithm algorithm, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), buffer, &length, fetched_digest(algorithm), nullptr) != 1) {
    fail_fatally("EVP_Digest");
  }
  for (std::size_t i = 0; i < out.size() && i < length; ++i) out[i] = buffer[i];
}

void hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t> out) {
  unsigned char buffer[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  // A zero-length key is valid for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char empty = 0;
  const unsigned char* key_bytes = key.empty() ? &empty : key.data();
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_bytes, key.size(), data.data(),
                data.size(), buffer, sizeof buffer, &length) == nullptr) {
    fail_fatally("EVP_Q_mac");
  }
  for (std::size_t i = 0; i < out.size() && i < length; ++i) out[i] = buffer[i];
}

}  // namespace corvane::openssl

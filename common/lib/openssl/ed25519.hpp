#pragma once
// Ed25519 signatures over whole messages (RFC 8032), through OpenSSL's EVP interface.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::openssl {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

// Whether `signature` (64 raw bytes) is the signature of `message` by the holder of
// `public_key` (32 raw bytes). Keys and signatures of the wrong size never verify.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

struct Ed25519KeyPair {
  std::string public_key;   // 32 raw bytes
  std::string private_key;  // the 32-byte seed
};

// A fresh key pair from the system's random source.
Result<Ed25519KeyPair> ed25519_generate();

// The 64-byte signature of `message` by the 32-byte seed `private_key`.
Result<std::string> ed25519_sign(std::string_view private_key, std::string_view message);

}  // namespace corvane::openssl

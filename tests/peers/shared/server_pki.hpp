#pragma once
// Where the TLS fakes leave the credentials they minted, for the tests to trust and read:
// ca.pem, server.pem and server-key.pem in the folder named by --pki-dir.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "lib/openssl/certificate_authority.hpp"

namespace corvane::peers {

inline bool write_file_with_mode(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!(file << text)) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

// Makes `dir` when missing; false when any of the three files cannot be written.
inline bool write_server_pki(const std::filesystem::path& dir, const openssl::ServerCredentials& credentials) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return write_file_with_mode(dir / "ca.pem", credentials.ca_certificate_pem, 0644) &&
         write_file_with_mode(dir / "server.pem", credentials.certificate_pem, 0644) &&
         write_file_with_mode(dir / "server-key.pem", credentials.private_key_pem, 0600);
}

}  // namespace corvane::peers

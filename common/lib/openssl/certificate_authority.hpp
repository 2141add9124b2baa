#pragma once
// A certificate authority made for one run of a local TLS server (the fake peers of the
// tests): a fresh CA key and self-signed CA certificate, and one server certificate it signs
// for the given host names and IP addresses. Clients trust it through the CA certificate
// (SSL_CERT_FILE); nothing is switched off to make them accept it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvane::openssl {

struct ServerCredentials {
  std::string ca_certificate_pem;
  std::string certificate_pem;  // the server certificate alone
  std::string private_key_pem;  // PKCS#8, unencrypted
};

// `hosts` become the certificate's subjectAltName entries: texts that parse as IPv4 or IPv6
// addresses as IP entries, every other text as a DNS name. The first host is also the
// subject's common name. Valid from an hour ago for `lifetime`.
Result<ServerCredentials> mint_server_credentials(std::string_view authority_name,
                                                  const std::vector<std::string>& hosts,
                                                  std::chrono::hours lifetime = std::chrono::hours(24));

}  // namespace corvane::openssl

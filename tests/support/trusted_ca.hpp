#pragma once
// Trusts one CA file (a fake peer's per-run authority) through SSL_CERT_FILE for the life of
// this object and puts the old value back afterwards. Verification stays on throughout.

#include <stdlib.h>

#include <optional>
#include <string>

namespace corvane::testing {

class TrustedCa {
 public:
  explicit TrustedCa(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
    if (file.empty()) ::unsetenv("SSL_CERT_FILE");
    else ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCa() {
    if (previous_) ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }
  TrustedCa(const TrustedCa&) = delete;
  TrustedCa& operator=(const TrustedCa&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace corvane::testing

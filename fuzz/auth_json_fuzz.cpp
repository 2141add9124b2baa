// The sign-in file's reader on any bytes: an accepted record writes out to a file that reads
// back as the same record, and the expiry classifier judges any value the file may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth_credentials.hpp"
#include "auth/auth_expiry.hpp"
#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = corvane::json::parse_strict(text, corvane::auth::kAuthJsonMaxBytes)) {
    if (const auto expiry = corvane::auth::auth_expiry::auth_json_expires_at_field(*parsed)) {
      const auto reason = corvane::auth::auth_expiry::classify_auth_expires_at(*expiry);
      if (reason && reason->empty()) std::abort();
    }
  }
  const auto credentials = corvane::auth::parse_auth_credentials(text);
  if (!credentials) return 0;
  const auto written = corvane::auth::serialize_auth_credentials(*credentials);
  if (!written) std::abort();
  const auto again = corvane::auth::parse_auth_credentials(*written);
  if (!again || *again != *credentials) std::abort();
  return 0;
}

#pragma once
// The hashed machine identifier every telemetry record carries instead of the identifier.

#include <string>
#include <string_view>

namespace corvane::fleet_diagnostics {

// "m" and the first 16 lower-case hex digits of the SHA-256 of the identifier (17 characters).
std::string hash_machine_id(std::string_view machine_id);

// The address with "machine_id_hash=" and the hash of this machine's identifier appended as a
// query parameter ("&" when the address already has a query, else "?").
std::string manifest_url_with_machine_id_hash(std::string_view url);

}  // namespace corvane::fleet_diagnostics

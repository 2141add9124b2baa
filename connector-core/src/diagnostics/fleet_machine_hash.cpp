#include "diagnostics/fleet_machine_hash.hpp"

#include "common/hash.hpp"
#include "state/machine_id.hpp"

namespace corvane::fleet_diagnostics {

std::string hash_machine_id(std::string_view machine_id) {
  const auto digest = hash::sha256(machine_id);
  return "m" + hash::to_hex(digest).substr(0, 16);
}

std::string manifest_url_with_machine_id_hash(std::string_view url) {
  const std::string hash = hash_machine_id(tunnel::get_machine_id());
  const std::string_view separator = url.find('?') != std::string_view::npos ? "&" : "?";
  return std::string(url) + std::string(separator) + "machine_id_hash=" + hash;
}

}  // namespace corvane::fleet_diagnostics

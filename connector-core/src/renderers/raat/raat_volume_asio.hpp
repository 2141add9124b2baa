#pragma once
// The asynchronous RAAT volume and port operations. Include only from networking .cpp files.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

// load_script "raat.volume.set_volume(n)", update_volume on a ScriptError or an unreadable
// answer; "InvalidCodeSignature" when the endpoint refuses the script's signature, and the
// host is then noted in `signing`.
boost::asio::awaitable<Status> set_volume(raat_code_signing::SharedCodeSigningRecords signing, std::string host,
                                          std::uint16_t port, std::uint8_t volume);
boost::asio::awaitable<Result<std::uint8_t>> get_volume(raat_code_signing::SharedCodeSigningRecords signing,
                                                        std::string host, std::uint16_t port);
boost::asio::awaitable<Result<std::uint8_t>> probe_get_volume(raat_code_signing::SharedCodeSigningRecords signing,
                                                              std::string host, std::uint16_t port);

// The first answer's RAAT port, only from `host` itself.
boost::asio::awaitable<std::optional<std::uint16_t>> sood_query_with_port(std::string host,
                                                                          std::vector<std::uint8_t> query,
                                                                          std::chrono::milliseconds limit);
// The host's RAAT port by SOOD, else by get_info on the known ports (its requests' ids are
// `signing`'s).
boost::asio::awaitable<std::optional<std::uint16_t>> discover_raat_port(
    raat_code_signing::SharedCodeSigningRecords signing, std::string host);

}  // namespace corvane::raat

#pragma once
// Setting and reading a RAAT endpoint's volume with one-line scripts over the control channel,
// the back-off gate of the probes discovery runs, and the RAAT port search of a known host.
// The blocking forms run the exchange on a private I/O context of the calling thread, for the
// discovery probes that already run on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

// The volume in a load_script reply: "value", "result", the value search of "result", then of
// the whole reply; rounded half away from zero and clamped to 0..100.
std::optional<std::uint8_t> parse_volume_from_response(std::string_view body);

// Blocking forms of the asynchronous operations in raat_volume_asio.hpp.
Status set_volume_blocking(const raat_code_signing::SharedCodeSigningRecords& signing, const std::string& host,
                           std::uint16_t port, std::uint8_t volume);
Result<std::uint8_t> get_volume_blocking(const raat_code_signing::SharedCodeSigningRecords& signing,
                                         const std::string& host, std::uint16_t port);
Result<std::uint8_t> probe_get_volume_blocking(const raat_code_signing::SharedCodeSigningRecords& signing,
                                               const std::string& host, std::uint16_t port);
std::optional<std::uint16_t> discover_raat_port_blocking(const raat_code_signing::SharedCodeSigningRecords& signing,
                                                         const std::string& host);

}  // namespace corvane::raat

#pragma once
// RAAT control frames: a 4-byte big-endian total length, a 4-byte kind, a 4-byte request id
// and a JSON body. Building requests, the BEGIN_KEEPALIVE frame, taking a reply's body and
// searching a reply for its numeric "value".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "registry/raat_code_signing.hpp"

namespace corvane::raat {

inline constexpr std::uint32_t kFrameRequest = 0x80000001;
inline constexpr std::uint32_t kFrameReply = 0x80000002;
inline constexpr std::uint32_t kFrameDiscarded = 0x80000003;
inline constexpr std::uint32_t kFrameBeginKeepalive = 0x80000004;
inline constexpr std::uint32_t kMinFrameLength = 12;
inline constexpr std::uint32_t kMaxFrameLength = 65536;

// The request frame of `json`, carrying the next id of `ids`.
std::vector<std::uint8_t> build_request(raat_code_signing::RaatRequestIds& ids, std::string_view json);

std::array<std::uint8_t, 16> build_begin_keepalive();

// The JSON body of a whole frame (length bytes included): empty for 12 bytes; from offset 12
// when that byte is "{", else from offset 13 (a status byte sits before the JSON).
std::string frame_body(std::span<const std::uint8_t> frame);

std::uint32_t read_u32_be(std::span<const std::uint8_t, 4> bytes);

// The "value" number of an object, else the first found in member values (by ascending name)
// and array elements, depth first.
std::optional<double> find_value_field(const nlohmann::json& value);

// {"request":"load_script",...} and {"request":"update_volume",...} for `volume` (0..100).
std::string load_script_request(std::uint8_t volume);
std::string update_volume_request(std::uint8_t volume);

}  // namespace corvane::raat

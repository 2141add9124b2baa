#pragma once
// The KEF W2 speakers' own volume interface: getData and setData of "player:volume" as JSON
// over plain HTTP on port 80, and the statistics line of every call the speaker answers.
// Blocking (3 s per request). The platform test and the failure record that switch a speaker
// to its generic road live with the volume commands (kef_w2_volume.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace corvane::kef_w2_volume {

// Errors: "KEF getData send: {}", "KEF getData HTTP {}", "KEF getData JSON: {}" and those of
// parse_i32_value.
Result<std::uint8_t> get_volume(const std::string& ip);
// Errors: "KEF setData send: {}", "KEF setData HTTP {}". The volume is capped at 100.
Status set_volume(const std::string& ip, std::uint8_t volume);

// The volume in the first element of the reply's list, 0 to 100. Errors: "KEF API: unexpected
// JSON shape: {}", "KEF {}: empty response", "KEF {}: missing i32_ in {}".
Result<std::uint8_t> parse_i32_value(const nlohmann::json& reply, std::string_view context);

// The setData body, members in their fixed order.
std::string set_data_body(std::uint8_t volume, std::int64_t now_unix_ms);

void log_kef_native_volume(std::string_view op, std::string_view status, std::int64_t elapsed_ms);

}  // namespace corvane::kef_w2_volume

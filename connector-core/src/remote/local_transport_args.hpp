#pragma once
// The argument readers of the transport commands. Each reader is given a camelCase and a
// snake_case key: the camelCase key is looked up first, and only when it does not occur at all
// the snake_case one. A value of another type (null included) is no value, and so is a number
// that does not fit the reader's width: 300 is no 8-bit volume.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::local_transport_http {

std::optional<std::string> json_str(const nlohmann::json& args, std::string_view camel, std::string_view snake);
std::optional<std::uint8_t> json_u8(const nlohmann::json& args, std::string_view camel, std::string_view snake);
std::optional<std::uint16_t> json_u16(const nlohmann::json& args, std::string_view camel, std::string_view snake);
std::optional<std::uint32_t> json_u32(const nlohmann::json& args, std::string_view camel, std::string_view snake);
std::optional<std::uint64_t> json_u64(const nlohmann::json& args, std::string_view camel, std::string_view snake);

}  // namespace corvane::local_transport_http

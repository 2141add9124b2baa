#include "remote/local_transport_args.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace corvane::local_transport_http {
namespace {

// The value under `camel`, else under `snake`; nothing when neither key occurs or the
// arguments are not an object.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(camel);
  if (found == args.end()) found = args.find(snake);
  if (found == args.end()) return nullptr;
  return &*found;
}

// Only a number written as a non-negative integer (not 12.0, not -5) that fits in `Unsigned`.
template <typename Unsigned>
std::optional<Unsigned> read_unsigned(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  const nlohmann::json* value = find_arg(args, camel, snake);
  if (value == nullptr) return std::nullopt;
  std::uint64_t number = 0;
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto signed_number = value->get<std::int64_t>();
    if (signed_number < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return std::nullopt;
  }
  if (number > std::numeric_limits<Unsigned>::max()) return std::nullopt;
  return static_cast<Unsigned>(number);
}

}  // namespace

std::optional<std::string> json_str(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  const nlohmann::json* value = find_arg(args, camel, snake);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint8_t> json_u8(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  return read_unsigned<std::uint8_t>(args, camel, snake);
}

std::optional<std::uint16_t> json_u16(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  return read_unsigned<std::uint16_t>(args, camel, snake);
}

std::optional<std::uint32_t> json_u32(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  return read_unsigned<std::uint32_t>(args, camel, snake);
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& args, std::string_view camel, std::string_view snake) {
  return read_unsigned<std::uint64_t>(args, camel, snake);
}

}  // namespace corvane::local_transport_http

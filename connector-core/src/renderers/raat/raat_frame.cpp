#include "renderers/raat/raat_frame.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"

namespace corvane::raat {
namespace {

void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::uint32_t read_u32_be(std::span<const std::uint8_t, 4> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::vector<std::uint8_t> build_request(raat_code_signing::RaatRequestIds& ids, std::string_view json) {
  std::vector<std::uint8_t> frame;
  frame.reserve(json.size() + 12);
  append_u32_be(frame, static_cast<std::uint32_t>(json.size() + 12));
  append_u32_be(frame, kFrameRequest);
  append_u32_be(frame, ids.take());
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

std::array<std::uint8_t, 16> build_begin_keepalive() {
  return {0x00, 0x00, 0x00, 0x10, 0x80, 0x00, 0x00, 0x04, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x75, 0x30};
}

std::string frame_body(std::span<const std::uint8_t> frame) {
  if (frame.size() <= 12) return {};
  const std::size_t from = frame[12] == '{' ? 12 : 13;
  if (from >= frame.size()) return {};
  return {reinterpret_cast<const char*>(frame.data()) + from, frame.size() - from};
}

std::optional<double> find_value_field(const nlohmann::json& value) {
  if (value.is_object()) {
    if (const auto found = value.find("value"); found != value.end() && found->is_number()) {
      return found->get<double>();
    }
    // nlohmann's object keeps its members sorted by name.
    for (const auto& member : value) {
      if (auto number = find_value_field(member)) return number;
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto number = find_value_field(element)) return number;
    }
  }
  return std::nullopt;
}

std::string load_script_request(std::uint8_t volume) {
  const std::string script = fmt::format("raat.volume.set_volume({})", volume);
  return fmt::format(R"({{"request":"load_script","script":"{}","sha256":"{}"}})", script, hash::to_hex(hash::sha256(script)));
}

std::string update_volume_request(std::uint8_t volume) {
  return fmt::format(R"({{"request":"update_volume","value":{}}})", volume);
}

}  // namespace corvane::raat

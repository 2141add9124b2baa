// A line of the tunnel client's output: a URL taken from it is the bare origin of one
// quick-tunnel host found in the line, and the line as logged holds no control byte and no
// secret value the client printed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/tunnel_url.hpp"

namespace {

constexpr std::string_view kDomain = ".tunnel.test";

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (const char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool has_control_byte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (const auto url = corvane::tunnel::extract_tunnel_url(line, "tunnel.test")) {
    const std::string_view text(*url);
    if (!text.starts_with("https://") || !text.ends_with(kDomain)) std::abort();
    if (!is_label(text.substr(8, text.size() - 8 - kDomain.size()))) std::abort();
    if (line.find(text) == std::string::npos) std::abort();
  }
  // A secret value the client prints after "token=" never reaches the log; the same text
  // elsewhere in the line may.
  constexpr std::string_view kSecret = "q7ZsecretZ7q";
  const std::string logged = corvane::tunnel::loggable_client_line(line + " token=" + std::string(kSecret));
  if (has_control_byte(logged) || count_of(logged, kSecret) > count_of(line, kSecret)) std::abort();
  return 0;
}

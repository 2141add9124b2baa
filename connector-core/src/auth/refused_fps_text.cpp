#include "auth/refused_fps_text.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/json.hpp"

namespace corvane::auth {
namespace {

std::optional<FingerprintSet> json_array_of_strings(std::string_view text) {
  auto parsed = json::parse_strict(text, text.size());
  if (!parsed || !parsed->is_array()) return std::nullopt;
  FingerprintSet set;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return std::nullopt;
    set.insert(element.get<std::string>());
  }
  return set;
}

FingerprintSet fingerprint_lines(std::string_view text) {
  FingerprintSet set;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = ascii::trim(text.substr(0, end));
    if (!line.empty()) set.emplace(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return set;
}

}  // namespace

FingerprintSet parse_refused_fps(std::string_view text) {
  if (ascii::is_blank(text)) return {};
  if (auto set = json_array_of_strings(text)) return std::move(*set);
  return fingerprint_lines(text);
}

std::string refused_fps_text(const FingerprintSet& set) {
  const nlohmann::json array(set);
  // Lines of a hand-edited file need not be UTF-8; they must not stop the write.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::auth

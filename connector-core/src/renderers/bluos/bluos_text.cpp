#include "renderers/bluos/bluos_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/ascii.hpp"

namespace corvane::bluesound {

std::optional<std::string> extract_xml_value(std::string_view document, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const auto start = document.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = document.find("</" + std::string(tag) + ">", from);
  if (end == std::string_view::npos) return std::nullopt;
  const auto value = ascii::trim(document.substr(from, end - from));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> extract_xml_attribute(std::string_view document, std::string_view element,
                                                 std::string_view attribute) {
  const auto start = document.find("<" + std::string(element));
  if (start == std::string_view::npos) return std::nullopt;
  const auto tag_end = document.find('>', start);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const auto tag = document.substr(start, tag_end - start);
  const std::string key = std::string(attribute) + "=\"";
  const auto at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + key.size();
  const auto quote = tag.find('"', from);
  if (quote == std::string_view::npos) return std::nullopt;
  const auto value = ascii::trim(tag.substr(from, quote - from));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::uint64_t seconds_text_to_ms(std::string_view text) {
  const std::string owned(text);
  char* end = nullptr;
  const double seconds = std::strtod(owned.c_str(), &end);
  if (owned.empty() || end != owned.c_str() + owned.size() || std::isnan(seconds) || seconds <= 0) return 0;
  const double ms = seconds * 1000.0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ms);
}

BluOsStatus parse_status(std::string_view document) {
  BluOsStatus status;
  if (auto state = extract_xml_value(document, "state")) status.state = *state;
  auto secs = extract_xml_value(document, "secs");
  if (!secs) secs = extract_xml_value(document, "streamSecs");
  if (secs) status.position_ms = seconds_text_to_ms(*secs);
  if (auto total = extract_xml_value(document, "totlen")) status.duration_ms = seconds_text_to_ms(*total);
  if (auto volume = extract_xml_value(document, "volume")) {
    std::string_view digits = *volume;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    bool readable = !digits.empty() && digits.size() <= 5;
    for (const char c : digits) {
      if (!ascii::is_digit(c)) readable = false;
      if (readable) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (readable && value <= 65535) status.volume = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 100));
  }
  return status;
}

BluOsIdentity parse_identity(std::string_view sync_status) {
  BluOsIdentity identity;
  identity.brand = extract_xml_attribute(sync_status, "SyncStatus", "brand");
  if (!identity.brand) identity.brand = extract_xml_attribute(sync_status, "syncstatus", "brand");
  identity.model = extract_xml_attribute(sync_status, "SyncStatus", "modelName");
  if (!identity.model) identity.model = extract_xml_attribute(sync_status, "syncstatus", "modelName");
  if (!identity.model) identity.model = extract_xml_value(sync_status, "modelName");
  identity.name = extract_xml_value(sync_status, "name");
  if (!identity.name) {
    if (identity.brand && identity.model) {
      identity.name = ascii::lower(*identity.model).find(ascii::lower(*identity.brand)) != std::string::npos
                          ? *identity.model
                          : *identity.brand + " " + *identity.model;
    } else if (identity.brand || identity.model) {
      identity.name = identity.brand ? *identity.brand : *identity.model;
    }
  }
  return identity;
}

std::optional<std::pair<std::string, std::string>> split_player_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  if (authority.substr(colon + 1) != std::to_string(kBluOsPort)) return std::nullopt;
  return std::make_pair(std::string(authority.substr(0, colon)), std::string(rest.substr(slash)));
}

bool looks_like_bluos(std::string_view body) {
  const auto lowered = ascii::lower(body);
  return lowered.find("<status") != std::string::npos || lowered.find("<state>") != std::string::npos ||
         lowered.find("<syncstatus") != std::string::npos;
}

}  // namespace corvane::bluesound

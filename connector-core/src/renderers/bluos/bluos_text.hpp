#pragma once
// The BluOS documents read as plain text, as the players write them: element values and start
// tag attributes found by search, the /Status fields and the identity in /SyncStatus.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::bluesound {

inline constexpr std::uint16_t kBluOsPort = 11000;

// Trimmed text between "<tag>" and the next "</tag>"; absent when either is missing or empty.
std::optional<std::string> extract_xml_value(std::string_view document, std::string_view tag);
// Trimmed value of attribute="..." inside the first start tag beginning "<element".
std::optional<std::string> extract_xml_attribute(std::string_view document, std::string_view element,
                                                 std::string_view attribute);

struct BluOsStatus {
  std::string state = "unknown";
  std::uint64_t position_ms = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint8_t> volume;
};
BluOsStatus parse_status(std::string_view document);

struct BluOsIdentity {
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> brand;
};
BluOsIdentity parse_identity(std::string_view sync_status);

// A 2xx body that speaks like a BluOS player: "<status", "<state>" or "<syncstatus".
bool looks_like_bluos(std::string_view body);

// A player URL "http://host:11000/target" as (host, target); nothing for any other scheme,
// port or form (no target, user info, an empty host).
std::optional<std::pair<std::string, std::string>> split_player_url(std::string_view url);

// Seconds text as milliseconds, saturating; negative and unreadable give 0.
std::uint64_t seconds_text_to_ms(std::string_view text);

}  // namespace corvane::bluesound

#include "renderers/upnp/transport_queries.hpp"

#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/poison_mutex.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"
#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"
#include "upnp/soap/track_duration_sanitize.hpp"
#include "upnp/url_reference.hpp"

namespace corvane::soap {
namespace {

constexpr std::string_view kTransportQueriesTarget = "corvane_connector_core::soap";
constexpr std::uint32_t kHttp500sBeforeSwitchOff = 3;


// Decimal digits with an optional leading "+" that fit T; nothing otherwise ("-1" included).
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


std::optional<std::string> trimmed_field(std::string_view xml, std::string_view name) {
  auto text = extract_xml_field(xml, name);
  if (!text) return std::nullopt;
  const auto trimmed = ascii::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Decodes the entity references of XML character data in one pass, so "&amp;lt;" becomes
// "&lt;" and never "<". Unknown or malformed references stay as they are.
std::string decode_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto amp = text.find('&');
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp);
    const auto semi = text.find(';');
    const auto name = semi == std::string_view::npos ? std::string_view() : text.substr(1, semi - 1);
    std::optional<std::string> replacement;
    if (name == "amp") replacement = "&";
    else if (name == "lt") replacement = "<";
    else if (name == "gt") replacement = ">";
    else if (name == "quot") replacement = "\"";
    else if (name == "apos") replacement = "'";
    else if (name.size() > 1 && name.front() == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const auto digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() && cp > 0 &&
          cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
        std::string utf8;
        if (cp < 0x80) {
          utf8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
          utf8 += static_cast<char>(0xC0 | (cp >> 6));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          utf8 += static_cast<char>(0xE0 | (cp >> 12));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          utf8 += static_cast<char>(0xF0 | (cp >> 18));
          utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        }
        replacement = std::move(utf8);
      }
    }
    if (replacement) {
      out += *replacement;
      text.remove_prefix(semi + 1);
    } else {
      out += '&';
      text.remove_prefix(1);
    }
  }
  return out;
}

std::optional<std::string> decoded_field(std::string_view xml, std::string_view name) {
  auto value = trimmed_field(xml, name);
  if (!value) return std::nullopt;
  return decode_xml_text(*value);
}

}  // namespace

Result<std::string> transport_state_from_response(std::string_view body) {
  const auto state = between(body, "<CurrentTransportState>", "</CurrentTransportState>");
  if (!state) return fail("Could not parse CurrentTransportState from response");
  return std::string(*state);
}

std::optional<std::string> transport_status_from_response(std::string_view body) {
  return trimmed_field(body, "CurrentTransportStatus");
}

PositionInfo position_info_from_response(std::string_view body) {
  PositionInfo info;
  using track_duration_sanitize::parse_upnp_time_ms;
  if (const auto rel_time = extract_xml_field(body, "RelTime")) info.rel_time_ms = parse_upnp_time_ms(*rel_time);
  if (const auto duration = extract_xml_field(body, "TrackDuration")) info.duration_ms = parse_upnp_time_ms(*duration);
  if (const auto track = extract_xml_field(body, "Track")) {
    info.track = parse_unsigned<std::uint32_t>(ascii::trim(*track)).value_or(1);
  }
  if (const auto uri = extract_xml_field(body, "TrackURI")) info.track_uri = std::string(ascii::trim(*uri));
  const auto titles = parse_didl_title_artist(extract_xml_field(body, "TrackMetaData").value_or(std::string()));
  info.title = titles.title;
  info.artist = titles.artist;
  return info;
}

Result<std::uint8_t> volume_from_response(std::string_view body) {
  const auto text = between(body, "<CurrentVolume>", "</CurrentVolume>");
  if (!text) return fail("Could not parse CurrentVolume from response");
  const auto value = parse_unsigned<std::uint16_t>(ascii::trim(*text));
  if (!value) return fail("Could not parse CurrentVolume from response");
  return static_cast<std::uint8_t>(std::min<std::uint16_t>(*value, 100));
}

TitleArtist parse_didl_title_artist(std::string_view metadata) {
  if (ascii::is_blank(metadata)) return {};
  // Metadata that arrives escaped once more (as it does inside a SOAP answer) is unwrapped to
  // DIDL-Lite first; the element texts then carry the DIDL's own escaping, decoded once.
  const std::string didl =
      ascii::trim(metadata).starts_with("&lt;") ? decode_xml_text(metadata) : std::string(metadata);
  TitleArtist out;
  out.title = extract_xml_field(didl, "dc:title") ? decoded_field(didl, "dc:title") : decoded_field(didl, "title");
  out.artist =
      extract_xml_field(didl, "upnp:artist") ? decoded_field(didl, "upnp:artist") : decoded_field(didl, "dc:creator");
  return out;
}

std::string device_ip_from_url(std::string_view url) { return upnp::url_host(url).value_or(std::string()); }

GetVolumeRecords& get_volume_records_of(app_state_lock::AppStateLock& state) {
  return state.part<GetVolumeRecords>();
}

void record_get_volume_success(GetVolumeRecords& records, const std::string& device_key) {
  if (device_key.empty()) return;
  auto counts = records.http_500_counts.lock();
  if (counts.was_poisoned()) return;
  counts->erase(device_key);
}

void record_get_volume_http_500(GetVolumeRecords& records, const std::string& device_key) {
  if (device_key.empty()) return;
  {
    // Taken in this order wherever both are needed.
    auto switched_off = records.switched_off.lock();
    auto counts = records.http_500_counts.lock();
    if (switched_off.was_poisoned() || counts.was_poisoned() || switched_off->contains(device_key)) return;
    if (++(*counts)[device_key] < kHttp500sBeforeSwitchOff) return;
    counts->erase(device_key);
    switched_off->insert(device_key);
  }
  CORVANE_LOG_WARN(kTransportQueriesTarget, "[Transport] GetVolume unsupported on {} — volume polling disabled for this session",
                   device_key);
}

bool is_get_volume_polling_disabled(GetVolumeRecords& records, const std::string& device_key) {
  if (device_key.empty()) return false;
  auto switched_off = records.switched_off.lock();
  return !switched_off.was_poisoned() && switched_off->contains(device_key);
}

Result<std::string> get_transport_state(const std::string& avtransport_url) {
  auto body = upnp::AvTransportClient(avtransport_url).get_transport_info();
  if (!body) return std::move(body).error();
  return transport_state_from_response(*body);
}

Result<PositionInfo> get_position_info(const std::string& avtransport_url) {
  auto body = upnp::AvTransportClient(avtransport_url).get_position_info();
  if (!body) return std::move(body).error();
  return position_info_from_response(*body);
}

Result<std::uint8_t> get_upnp_volume(GetVolumeRecords& records, const std::string& rendering_control_url) {
  const auto key = device_ip_from_url(rendering_control_url);
  if (is_get_volume_polling_disabled(records, key)) return fail(fmt::format("GetVolume polling disabled for {}", key));
  auto body = upnp::RenderingControlClient(rendering_control_url).get_volume();
  if (!body) {
    if (body.error().message.find("SOAP error 500") != std::string::npos) record_get_volume_http_500(records, key);
    return std::move(body).error();
  }
  record_get_volume_success(records, key);
  return volume_from_response(*body);
}

}  // namespace corvane::soap

#include "renderers/openhome/openhome_playlist.hpp"

#include <charconv>

#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "upnp/openhome_playlist_client.hpp"
#include "upnp/service_client.hpp"
#include "upnp/soap/action.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::openhome {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::openhome";
constexpr std::size_t kLoggedUriBytes = 80;
constexpr std::uint32_t kFallbackNewId = 1;

upnp::OpenHomePlaylistClient playlist_at(const std::string& playlist_url, const Cancellation& cancellation) {
  return upnp::OpenHomePlaylistClient(playlist_url, cancellation);
}

Status without_body(Result<std::string> answer) {
  if (!answer) return std::move(answer).error();
  return {};
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string xml_escape(std::string_view text) { return soap::escape_xml(text); }

std::optional<std::string> extract_xml_value(std::string_view xml, std::string_view element_name) {
  return soap::extract_xml_field(xml, element_name);
}

std::uint32_t new_id_of_insert_answer(std::string_view answer) {
  const auto value = extract_xml_value(answer, "NewId");
  if (!value) return kFallbackNewId;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kFallbackNewId;
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) return kFallbackNewId;
  return id;
}

std::string uri_for_log(std::string_view track_uri) {
  // Redacted before cutting, so that no part of a token is left behind by the cut.
  const auto redacted = log_sanitizer::redact_stream_secrets(track_uri);
  return std::string(utf8_prefix(redacted, kLoggedUriBytes));
}

Status playlist_play(const upnp::OpenHomePlaylistClient& playlist, std::string_view playlist_url) {
  if (auto status = without_body(playlist.play()); !status) return status;
  CORVANE_LOG_INFO(kTarget, "[OpenHome] Play → OK on {}", playlist_url);
  return {};
}

Status playlist_stop(const upnp::OpenHomePlaylistClient& playlist, std::string_view playlist_url) {
  if (auto status = without_body(playlist.stop()); !status) return status;
  CORVANE_LOG_INFO(kTarget, "[OpenHome] Stop → OK on {}", playlist_url);
  return {};
}

Status playlist_seek_second(const upnp::OpenHomePlaylistClient& playlist, std::string_view playlist_url,
                            std::uint32_t seconds) {
  if (auto status = without_body(playlist.seek_second_absolute(seconds)); !status) return status;
  CORVANE_LOG_INFO(kTarget, "[OpenHome] SeekSecondAbsolute({}) → OK on {}", seconds, playlist_url);
  return {};
}

Status playlist_play(const std::string& playlist_url, const Cancellation& cancellation) {
  return playlist_play(playlist_at(playlist_url, cancellation), playlist_url);
}

Status playlist_stop(const std::string& playlist_url, const Cancellation& cancellation) {
  return playlist_stop(playlist_at(playlist_url, cancellation), playlist_url);
}

Status playlist_seek_second(const std::string& playlist_url, std::uint32_t seconds, const Cancellation& cancellation) {
  return playlist_seek_second(playlist_at(playlist_url, cancellation), playlist_url, seconds);
}

Status playlist_seek_id(const std::string& playlist_url, std::uint32_t track_id, const Cancellation& cancellation) {
  return without_body(playlist_at(playlist_url, cancellation).seek_id(track_id));
}

Result<std::uint32_t> playlist_insert(const std::string& playlist_url, std::uint32_t after_id,
                                      std::string_view track_uri, std::string_view track_metadata,
                                      const Cancellation& cancellation) {
  auto answer = playlist_at(playlist_url, cancellation).insert(after_id, track_uri, track_metadata);
  if (!answer) return std::move(answer).error();
  const auto new_id = new_id_of_insert_answer(*answer);
  CORVANE_LOG_INFO(kTarget, "[OpenHome] Insert → NewId={} on {}", new_id, playlist_url);
  return new_id;
}

Status play_single_track(const std::string& playlist_url, std::string_view track_uri,
                         std::string_view track_metadata, const Cancellation& cancellation) {
  if (auto status = without_body(playlist_at(playlist_url, cancellation).delete_all()); !status) {
    return status;
  }
  CORVANE_LOG_INFO(kTarget, "[OpenHome] DeleteAll → OK on {}", playlist_url);

  const auto new_id = playlist_insert(playlist_url, 0, track_uri, track_metadata, cancellation);
  if (!new_id) return new_id.error();

  if (auto status = playlist_seek_id(playlist_url, *new_id, cancellation); !status) return status;
  CORVANE_LOG_INFO(kTarget, "[OpenHome] SeekId({}) → OK on {}", *new_id, playlist_url);

  if (auto status = playlist_play(playlist_url, cancellation); !status) return status;
  CORVANE_LOG_INFO(kTarget, "[OpenHome] play_single_track complete: id={}, uri={}", *new_id, uri_for_log(track_uri));
  return {};
}

}  // namespace corvane::openhome

#include "playback/playback_strategy.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace corvane::playback_strategy {
namespace {

constexpr std::array<std::pair<PlaybackStrategy, std::string_view>, 8> kNames = {{
    {PlaybackStrategy::FullMetadataProxied, "FullMetadataProxied"},
    {PlaybackStrategy::FullMetadataDirectUrl, "FullMetadataDirectUrl"},
    {PlaybackStrategy::WildcardProtocolProxied, "WildcardProtocolProxied"},
    {PlaybackStrategy::SimpleMetadataProxied, "SimpleMetadataProxied"},
    {PlaybackStrategy::BareUriProxied, "BareUriProxied"},
    {PlaybackStrategy::LpcmWavProxied, "LpcmWavProxied"},
    {PlaybackStrategy::OpenHomePlaylist, "OpenHomePlaylist"},
    {PlaybackStrategy::BluesoundHttp, "BluesoundHttp"},
}};

std::optional<PlaybackStrategy> from_name(std::string_view name) {
  for (const auto& [strategy, text] : kNames) {
    if (text == name) return strategy;
  }
  return std::nullopt;
}

}  // namespace

std::string_view strategy_name(PlaybackStrategy strategy) {
  return kNames[static_cast<std::size_t>(strategy)].second;
}

std::string strategy_to_json_text(PlaybackStrategy strategy) {
  return "\"" + std::string(strategy_name(strategy)) + "\"";
}

std::optional<PlaybackStrategy> strategy_from_json_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  const auto& value = *parsed;
  if (value.is_string()) return from_name(value.get<std::string>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return from_name(value.begin().key());
  return std::nullopt;
}

bool is_upnp_rung(PlaybackStrategy strategy) {
  return strategy != PlaybackStrategy::OpenHomePlaylist && strategy != PlaybackStrategy::BluesoundHttp;
}

bool is_full_metadata_rung(PlaybackStrategy strategy) {
  return strategy == PlaybackStrategy::FullMetadataProxied || strategy == PlaybackStrategy::FullMetadataDirectUrl ||
         strategy == PlaybackStrategy::WildcardProtocolProxied;
}

std::string_view default_mime_for_format(std::uint32_t format_id) {
  return format_id == 5 || format_id == 7 ? "audio/mpeg" : "audio/flac";
}

}  // namespace corvane::playback_strategy

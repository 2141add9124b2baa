#include "renderers/capabilities/advertised_sink_mime.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "upnp/protocol_info.hpp"

namespace corvane::renderer_capabilities::advertised_sink_mime {
namespace {

using ascii::lower;

constexpr std::string_view kTarget = "corvane_connector_core::renderer_capabilities::advertised_sink_mime";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool is_stereo(const RendererCapability& capability) {
  return capability.channels == 2 || contains(capability.mime, "channels=2");
}

// The rules of the advertised fallback over candidates that already passed `admit`.
template <typename Admit>
std::optional<std::pair<std::string, std::string>> pick_fallback(const std::optional<RendererCapabilities>& capabilities,
                                                                 const std::vector<std::string>& sink_protocols,
                                                                 Admit admit) {
  std::vector<RendererCapability> candidates;
  for (auto& entry : fallback_entries(capabilities, sink_protocols)) {
    if (is_http_get_audio(entry) && admit(entry)) candidates.push_back(std::move(entry));
  }
  if (candidates.empty()) return std::nullopt;
  const std::function<bool(const RendererCapability&)> rules[] = {
      [](const RendererCapability& c) { return is_lpcm_capability(c) && is_stereo(c) && contains(c.mime, "44100"); },
      [](const RendererCapability& c) { return is_lpcm_capability(c) && is_stereo(c); },
      [](const RendererCapability& c) { return is_lpcm_capability(c); },
      [](const RendererCapability& c) {
        const auto mime = lower(c.mime);
        return mime.starts_with("audio/wav") || mime.starts_with("audio/x-wav");
      },
      [](const RendererCapability& c) { return lower(c.mime).starts_with("audio/mpeg"); },
  };
  for (const auto& rule : rules) {
    for (const auto& candidate : candidates) {
      if (rule(candidate)) return std::pair{candidate.mime, candidate.raw};
    }
  }
  return std::pair{candidates.front().mime, candidates.front().raw};
}

// Only a candidate that announces the same bytes as the stream may stand in for it: a
// renderer told audio/L16 for WAV or FLAC bytes plays them as raw samples (loud noise).
std::optional<std::pair<std::string, std::string>> same_family_fallback(
    std::string_view mime, const std::optional<RendererCapabilities>& capabilities,
    const std::vector<std::string>& sink_protocols) {
  const auto family = codec_family(mime);
  return pick_fallback(capabilities, sink_protocols,
                       [&](const RendererCapability& candidate) { return codec_family(candidate.mime) == family; });
}

}  // namespace

bool is_http_get_audio(const RendererCapability& capability) {
  return lower(capability.protocol) == "http-get" && lower(capability.mime).starts_with("audio/");
}

bool is_lpcm_capability(const RendererCapability& capability) {
  return lower(capability.mime).starts_with("audio/l16") || capability.dlna_pn == std::optional<std::string>("LPCM");
}

std::vector<RendererCapability> fallback_entries(const std::optional<RendererCapabilities>& capabilities,
                                                 const std::vector<std::string>& sink_protocols) {
  if (capabilities && !capabilities->entries.empty()) return capabilities->entries;
  return parse_protocol_info(sink_protocols).entries;
}

std::optional<std::pair<std::string, std::string>> advertised_audio_fallback(
    const std::optional<RendererCapabilities>& capabilities, const std::vector<std::string>& sink_protocols) {
  return pick_fallback(capabilities, sink_protocols, [](const RendererCapability&) { return true; });
}

std::string codec_family(std::string_view mime) {
  const auto base = lower(ascii::trim_end(mime.substr(0, mime.find(';')), ascii::kBlank));
  if (base == "audio/wav" || base == "audio/x-wav" || base == "audio/wave" || base == "audio/vnd.wave") return "wav";
  if (base == "audio/flac" || base == "audio/x-flac") return "flac";
  if (base == "audio/mpeg" || base == "audio/mp3" || base == "audio/mpeg3" || base == "audio/x-mpeg") return "mp3";
  if (base == "audio/mp4" || base == "audio/x-m4a" || base == "audio/m4a" || base == "audio/aac" ||
      base == "audio/x-aac" || base == "audio/mp4a-latm") {
    return "aac";
  }
  if (base == "audio/aiff" || base == "audio/x-aiff") return "aiff";
  if (is_dsd_mime(base)) return base.find("dff") != std::string::npos ? "dsdiff" : "dsf";
  if (base.starts_with("audio/l")) {
    // Raw samples carry no header: rate and channel count must be the stream's own.
    const auto lowered = lower(mime);
    const auto parameter = [&](std::string_view name) {
      const auto at = lowered.find(name);
      if (at == std::string::npos) return std::string();
      const auto start = at + name.size();
      const auto end = lowered.find(';', start);
      auto value = lowered.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::erase(value, ' ');
      return value;
    };
    return base + ";rate=" + parameter("rate=") + ";channels=" + parameter("channels=");
  }
  return base;  // audio/ogg and other types: only the same type
}

std::pair<std::string, std::string> select_mime_and_protocol(std::string_view preferred_mime,
                                                             const std::optional<RendererCapabilities>& capabilities,
                                                             const std::vector<std::string>& sink_protocols) {
  if (auto matched = pick_protocol_info(preferred_mime, capabilities, sink_protocols)) {
    CORVANE_LOG_INFO(kTarget, "[protocolInfo] matched sink protocol for {}: {}", matched->first, matched->second);
    return *matched;
  }
  if (auto advertised = same_family_fallback(preferred_mime, capabilities, sink_protocols)) {
    CORVANE_LOG_INFO(kTarget, "[protocolInfo] honoring advertised sink MIME {} (no codec match for {}) — {}",
                     advertised->first, preferred_mime, advertised->second);
    return *advertised;
  }
  const bool advertised_anything = !sink_protocols.empty() || (capabilities && !capabilities->entries.empty());
  if (advertised_anything) {
    CORVANE_LOG_INFO(kTarget, "[protocolInfo] no codec match in sink for {} — using wildcard", preferred_mime);
    diagnostic_log::log("warn", "format", "Format mismatch: " + std::string(preferred_mime) + " not in renderer protocols",
                        nlohmann::json{{"preferred_mime", std::string(preferred_mime)},
                                       {"sink_protocol_count", sink_protocols.size()}});
  }
  return {std::string(preferred_mime), "http-get:*:" + std::string(preferred_mime) + ":*"};
}

std::string resolve_setavt_protocol_info(std::string_view mime, const std::optional<RendererCapabilities>& capabilities,
                                         const std::vector<std::string>& sink_protocols,
                                         const device_profile::DeviceProfile& profile, bool plain_wildcard) {
  if (auto matched = pick_protocol_info(mime, capabilities, sink_protocols)) return matched->second;
  if (auto advertised = same_family_fallback(mime, capabilities, sink_protocols)) return advertised->second;
  if (plain_wildcard || profile.has(device_profile::DeviceFlag::refuses_dlna_flagged_streams)) {
    return "http-get:*:" + std::string(mime) + ":*";
  }
  const char* dlna_profile = contains(mime, "mpeg") ? "MP3" : "FLAC";
  return "http-get:*:" + std::string(mime) + ":DLNA.ORG_PN=" + dlna_profile +
         ";DLNA.ORG_FLAGS=01500000000000000000000000000000";
}

}  // namespace corvane::renderer_capabilities::advertised_sink_mime

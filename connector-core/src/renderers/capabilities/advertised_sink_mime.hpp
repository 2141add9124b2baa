#pragma once
// The MIME type and protocolInfo announced with SetAVTransportURI: an advertised Sink entry
// of the stream's codec; failing that, an advertised entry of the same codec family; failing
// that, the generic form (without DLNA profile flags for renderers that refuse them).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/device_profile.hpp"
#include "model/renderer_capabilities.hpp"

namespace corvane::renderer_capabilities::advertised_sink_mime {

bool is_http_get_audio(const RendererCapability& capability);
bool is_lpcm_capability(const RendererCapability& capability);

// The capabilities' entries when there are any, else the raw strings parsed.
std::vector<RendererCapability> fallback_entries(const std::optional<RendererCapabilities>& capabilities,
                                                 const std::vector<std::string>& sink_protocols);

// The renderer's preferred audio entry (stereo 44.1 kHz LPCM first): (its mime, its raw text).
std::optional<std::pair<std::string, std::string>> advertised_audio_fallback(
    const std::optional<RendererCapabilities>& capabilities, const std::vector<std::string>& sink_protocols);

// The codec family of a MIME type: its bytes must be what any MIME of the family announces.
// Raw LPCM is its own family per sample size (audio/L16 is big-endian samples without a
// header; a WAV file is neither), and unknown types are a family of their own.
std::string codec_family(std::string_view mime);

// (MIME to announce, protocolInfo) for a stream the proxy serves as `preferred_mime`.
std::pair<std::string, std::string> select_mime_and_protocol(std::string_view preferred_mime,
                                                             const std::optional<RendererCapabilities>& capabilities,
                                                             const std::vector<std::string>& sink_protocols);

// The protocolInfo for a cloud stream of the given MIME: with DLNA profile flags unless
// `plain_wildcard` or the renderer's profile says it refuses them.
std::string resolve_setavt_protocol_info(std::string_view mime, const std::optional<RendererCapabilities>& capabilities,
                                         const std::vector<std::string>& sink_protocols,
                                         const device_profile::DeviceProfile& profile, bool plain_wildcard);

}  // namespace corvane::renderer_capabilities::advertised_sink_mime

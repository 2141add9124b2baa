#pragma once
// Reading a renderer's Sink protocolInfo list and matching MIME types against it through the
// codec-equivalence table (a file labelled audio/x-flac plays on a renderer that says
// audio/flac).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/renderer_capabilities.hpp"

namespace corvane::renderer_capabilities {

RendererCapabilities parse_protocol_info(const std::vector<std::string>& sink_protocols);

bool is_dsd_mime(std::string_view mime);
bool is_dsd_path(std::string_view path);

std::vector<std::string_view> codec_equivalents(std::string_view mime);
std::vector<std::string_view> synonyms_for(std::string_view mime);

// The advertised entry for a MIME and the synonym that matched.
std::optional<std::pair<const RendererCapability*, std::string_view>> pick_for_mime(
    const RendererCapabilities& capabilities, std::string_view mime);

// (the synonym that matched, the advertised protocolInfo text to send with it).
std::optional<std::pair<std::string, std::string>> pick_protocol_info(
    std::string_view mime, const std::optional<RendererCapabilities>& capabilities,
    const std::vector<std::string>& sink_protocols);
bool renderer_supports_mime(std::string_view mime, const std::optional<RendererCapabilities>& capabilities,
                            const std::vector<std::string>& sink_protocols);
std::size_t renderer_supported_mime_count(const std::optional<RendererCapabilities>& capabilities,
                                          const std::vector<std::string>& sink_protocols);

}  // namespace corvane::renderer_capabilities

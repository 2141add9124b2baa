#pragma once
// One stream the local proxy serves under a session id, and the audio content type of a
// file by its extension.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/renderer_transcode.hpp"

namespace corvane::proxy {
class SharedUpstreamBuffer;
}

namespace corvane::proxy_session {

// Who fetches a session's stream.
enum class StreamConsumer : std::uint8_t {
  Browser = 0,
  Network = 1,
};

// "Browser" or "Network"; the consumer is never serialised.
std::string_view debug_text(StreamConsumer consumer);

// The conversion the proxy applies while serving a session, as the renderer's format route
// chose it; the one-byte delivery code of a session.
using audio::RendererTranscode;
using audio::debug_text;

struct ProxySession {
  // "file://" followed by the local path, or the network URL as given.
  std::string source;
  // The network renderer the stream is prepared for; absent for a file served to the browser.
  std::optional<std::string> target_ip;
  // The final upstream URL of a network source after redirects, cached for range requests.
  std::optional<std::string> cached_upstream_url;
  std::optional<std::string> content_type;
  StreamConsumer consumer = StreamConsumer::Browser;
  bool is_dsd = false;
  // How the stream is converted for a network renderer, from the caller's format route.
  std::optional<RendererTranscode> network_delivery;
  // The PCM rate of a DSD → PCM delivery, chosen for the renderer.
  std::optional<std::uint32_t> dsd_pcm_rate;
  // The one download every zone of a multi-room group reads; only the latest multizone session
  // keeps one (proxy/shared_upstream_buffer.hpp).
  std::shared_ptr<proxy::SharedUpstreamBuffer> shared_upstream;

  bool operator==(const ProxySession&) const = default;

  static ProxySession local_file(std::string_view path, StreamConsumer consumer);
  static ProxySession network_local_file(std::string_view path, std::string_view target_ip,
                                         std::optional<RendererTranscode> network_delivery,
                                         std::optional<std::uint32_t> dsd_pcm_rate = std::nullopt);
  static ProxySession https_network(std::string_view url, std::string_view target_ip);

  // The local path when the source is a "file://" source (empty for exactly "file://").
  std::optional<std::string> file_path() const;
};

// The content type for an extension given without its dot, compared case-insensitively;
// "audio/wav" for an unknown one.
std::string_view content_type_for_audio_extension(std::string_view extension);

// The content type for a path's extension (the text after the last dot of the file name;
// a name whose only dot leads it has none); "audio/wav" when there is none or it is not
// valid UTF-8.
std::string content_type_for_audio_path(std::string_view path);

}  // namespace corvane::proxy_session

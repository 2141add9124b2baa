#pragma once
// The next track of a gapless hand-off when it is a file of the local library: checked against
// the library sources as a play is, registered with the local stream proxy, and described in
// DIDL-Lite the renderer can take.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "playback/playback_strategy.hpp"
#include "model/renderer.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::local_setnext_delivery {

// The DIDL item id of every next-track delivery.
inline constexpr std::string_view kNextItemId = "2";
inline constexpr std::string_view kProxyNotStarted = "Proxy not started \u2014 cannot SetNext local file";

struct LocalTrack {
  std::string uri;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> art_url;
  std::uint32_t format_id = 0;
  std::uint32_t duration_secs = 0;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint8_t> bit_depth;
  std::optional<std::uint16_t> channel_count;
  std::optional<std::uint64_t> file_size;
  bool force_pcm_for_dsd = false;
};

bool is_local_file_path(std::string_view text);
// Trimmed, a leading "file://" dropped (no percent-decoding).
std::string normalize_local_file_path(std::string_view text);

// The file is registered with the proxy of the program that built `state`, its session
// watched there; its route reads the state's verified formats.
Result<playback_strategy::UpnpDelivery> build_local_setnext_delivery(
    const renderer::Renderer& renderer, const LocalTrack& track, const app_state_lock::AppStateLock& state,
    const std::shared_ptr<PoisonMutex<state::ProxySessionMap>>& sessions, std::uint16_t port);

}  // namespace corvane::local_setnext_delivery

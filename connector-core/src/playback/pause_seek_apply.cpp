#include "playback/pause_seek_apply.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "logging/logging.hpp"
#include "model/renderer_profile.hpp"
#include "proxy/streams.hpp"
#include "state/app_state_lock.hpp"
#include "proxy/listener.hpp"

namespace corvane::pause_seek {

std::string strip_query_param(std::string_view query, std::string_view name) {
  const std::string lowered_name = ascii::lower(name);
  std::string kept;
  bool first = true;
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::string_view piece_name = piece.substr(0, piece.find('='));
    if (ascii::lower(piece_name) != lowered_name) {
      if (!first) kept += '&';
      kept += piece;
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return kept;
}

std::string uri_with_start_offset(std::string_view uri, std::uint32_t seconds) {
  const auto hash = uri.find('#');
  std::string base(uri.substr(0, hash));
  const std::string fragment = hash == std::string_view::npos ? std::string() : "#" + std::string(uri.substr(hash + 1));
  if (const auto question = base.find('?'); question != std::string::npos) {
    const std::string path = base.substr(0, question);
    const std::string kept = strip_query_param(std::string_view(base).substr(question + 1), "start");
    base = kept.empty() ? path : path + "?" + kept;
  }
  const char separator = base.find('?') != std::string::npos ? '&' : '?';
  return fmt::format("{}{}start={}{}", base, separator, seconds, fragment);
}

bool soap_error_is_http_500(std::string_view error) {
  const std::string lowered = ascii::lower(error);
  return lowered.find("soap error 500") != std::string::npos || lowered.find("http 500") != std::string::npos ||
         lowered.find("status: 500") != std::string::npos;
}

}  // namespace corvane::pause_seek

namespace corvane::pause_seek_apply {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::seek";
constexpr int kSeekAttempts = 3;

struct Identity {
  device_profile::DeviceProfile profile;
  std::string name;
  std::string control_url;
  std::optional<std::string> last_uri;
};

Result<Identity> identity_of(const SharedState& state, std::string_view renderer_id) {
  auto locked = state->lock();
  if (!locked) return locked.error();
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", renderer_id));
  const auto& record = found->second;
  return Identity{renderer::device_profile_of(record), record.name, record.control_url, record.last_uri};
}

}  // namespace

std::string rel_time_target(std::uint32_t seconds) {
  return fmt::format("{:02}:{:02}:{:02}",
                     seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

void touch_proxy_session_ip(const SharedState& state, std::string_view renderer_id, std::string_view renderer_ip) {
  auto locked = state->lock();
  if (!locked) return;
  const auto found = (*locked)->renderers.find(std::string(renderer_id));
  if (found == (*locked)->renderers.end() || !found->second.last_uri) return;
  const auto session = proxy::session_id_from_stream_url(*found->second.last_uri);
  if (!session || !(*locked)->proxy_sessions) return;
  proxy::ensure_session_renderer_ip(*proxy::runtime_of(*state).session_watches, *(*locked)->proxy_sessions, *session,
                                    renderer_ip);
}

Status reset_uri_with_offset(const SharedState& state, std::string_view renderer_id, std::uint32_t seconds) {
  auto identity = identity_of(state, renderer_id);
  if (!identity) return std::move(identity).error();
  if (!identity->last_uri || identity->last_uri->empty()) return fail("Seek failed and no last URI for offset reset");
  // Setting the URI again with "start=" would restart the track at 0 on every stream server
  // of ours: none of them reads the parameter. The caller is told instead.
  const std::string message = fmt::format(fmt::runtime(kOffsetNotApplied), identity->name, seconds);
  CORVANE_LOG_WARN(kTarget, "[seek] {}", message);
  return fail(message);
}

Status apply_upnp_seek(const play_wire::PlayWire& wire, const SharedState& state, std::string_view renderer_id,
                       std::string_view renderer_ip, std::uint32_t seconds) {
  auto identity = identity_of(state, renderer_id);
  if (!identity) return std::move(identity).error();
  const bool maker_renderer = identity->profile.has(device_profile::DeviceFlag::breaks_on_stop_before_set);
  if (maker_renderer) return reset_uri_with_offset(state, renderer_id, seconds);
  const std::string target = rel_time_target(seconds);
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= kSeekAttempts; ++attempt) {
    auto sought = wire.avtransport(identity->control_url).seek_rel_time(target);
    if (sought) {
      touch_proxy_session_ip(state, renderer_id, renderer_ip);
      return {};
    }
    last_error = sought.error().message;
    CORVANE_LOG_WARN(kTarget, "[seek] UPnP Seek failed (attempt {}): {}", attempt, *last_error);
    if (pause_seek::soap_error_is_http_500(*last_error) || attempt == kSeekAttempts) break;
    if (!wire.pause(std::chrono::milliseconds(500))) break;
  }
  if (last_error && pause_seek::soap_error_is_http_500(*last_error)) {
    CORVANE_LOG_WARN(kTarget, "[seek] SOAP Seek rejected ({}) \u2014 re-set URI with offset {}s", *last_error, seconds);
    return reset_uri_with_offset(state, renderer_id, seconds);
  }
  return fail(last_error.value_or("Seek failed"));
}

}  // namespace corvane::pause_seek_apply

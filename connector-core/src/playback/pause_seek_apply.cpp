#include "playback/pause_seek_apply.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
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

}  // namespace corvane::pause_seek

namespace corvane::pause_seek_apply {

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
  auto record = app_state_lock::copy_renderer(*state, renderer_id);
  if (!record) return std::move(record).error();
  return avtransport_roads::refuse_offset_reset(*record, seconds);
}

Status apply_upnp_seek(const play_wire::PlayWire& wire, const SharedState& state, std::string_view renderer_id,
                       std::string_view renderer_ip, std::uint32_t seconds) {
  auto record = app_state_lock::copy_renderer(*state, renderer_id);
  if (!record) return std::move(record).error();
  const Status sought = avtransport_roads::seek_rel_time(wire, *record, seconds);
  if (sought) touch_proxy_session_ip(state, renderer_id, renderer_ip);
  return sought;
}

}  // namespace corvane::pause_seek_apply

#include "playback/play_uri.hpp"

#include <arpa/inet.h>

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "playback/queued_setnext.hpp"
#include "common/ascii.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "model/transport_kind.hpp"
#include "net/url_target.hpp"
#include "playback/local_native_playback.hpp"
#include "playback/origin_failure.hpp"
#include "playback/playback_areas.hpp"
#include "playback/play_uri_guards.hpp"
#include "playback/playback_runtime.hpp"
#include "playback/transport_state_lock.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "model/renderer_profile.hpp"
#include "renderers/renderer_driver.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
#include "upnp/soap/parsing.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kPlayUriTarget = "corvane_connector_core::play_uri";

// The lower-cased scheme (RFC 3986: a letter, then letters, digits, "+", "-", "."), or
// nothing when the text does not start with one.
std::optional<std::string> play_uri_scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (const char c : uri.substr(0, colon)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool allowed = std::isalpha(byte) || (!scheme.empty() && (std::isdigit(byte) || c == '+' || c == '-' || c == '.'));
    if (!allowed) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(byte)));
  }
  return scheme;
}

std::uint16_t own_proxy_port(const SharedState& state) {
  std::uint16_t state_port = 0;
  if (auto locked = state->lock()) state_port = (*locked)->proxy_port;
  return proxy::effective_proxy_port(*proxy::runtime_of(*state).bound_port, state_port);
}

struct PreviousZone {
  std::string id;
  std::optional<renderer::Renderer> record;
};

void write_request_beacon(const SharedState& state, const PlayUriRequest& request) {
  std::string label = request.renderer_id;
  std::string ip;
  {
    auto locked = state->lock();
    if (locked) {
      if (const auto found = (*locked)->renderers.find(request.renderer_id); found != (*locked)->renderers.end()) {
        label = found->second.name;
        ip = found->second.ip;
      }
    }
  }
  diagnostic_log::log("info", "transport", fmt::format("play_uri \u2192 {}", label),
                      nlohmann::json{{"artist", request.artist},
                                     {"command", "play_uri"},
                                     {"duration_secs", request.duration_secs},
                                     {"format_id", request.format_id},
                                     {"ip", ip},
                                     {"renderer", label},
                                     {"title", request.title},
                                     {"url_length", request.uri.size()}});
}

Result<PreviousZone> previous_zone(const SharedState& state, const std::string& renderer_id) {
  auto locked = state->lock();
  if (!locked) return locked.error();
  PreviousZone previous;
  const auto& current = (*locked)->active_renderer_id;
  if (!current || *current == renderer_id) return previous;
  previous.id = *current;
  if (const auto found = (*locked)->renderers.find(*current); found != (*locked)->renderers.end()) {
    previous.record = found->second;
  }
  return previous;
}

void stop_previous_zone(playback::PlaybackAreas& areas, const SharedState& state, const PreviousZone& previous,
                        const play_wire::PlayWire& wire) {
  if (previous.id.empty()) return;
  if (auto* reports = areas.field_reports()) reports->flush_listening_field_report_for(state, previous.id);
  if (!previous.record) return;
  const auto& record = *previous.record;
  CORVANE_LOG_INFO(kPlayUriTarget, "play_uri: zone switch \u2014 stopping previous renderer (type={})", record.transport_type);
  const auto bluos_stop = [bluos = areas.bluos()](const std::string& ip) -> Status {
    if (bluos == nullptr) return fail(std::string(playback::kBluosUnavailable));
    return bluos->bluos_stop(ip);
  };
  const Status stopped = renderer_driver::driver_of(record).release_stop(record, wire, bluos_stop);
  if (!stopped) CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: failed to stop previous renderer: {}", stopped.error().message);
}

void send_field_report(playback::PlaybackAreas& areas, const SharedState& state, const std::string& renderer_id,
                       const Status& result) {
  std::optional<renderer::Renderer> record;
  {
    auto locked = state->lock();
    if (!locked) return;
    if (const auto found = (*locked)->renderers.find(renderer_id); found != (*locked)->renderers.end()) {
      record = found->second;
    }
  }
  if (!record) return;
  auto* const reports = areas.field_reports();
  if (reports == nullptr) return;
  reports->send_field_report(
      state, *record, result.ok(), result.ok() ? std::nullopt : std::optional<std::string>(result.error().message));
}

// The format a start on the computer's own output is told with: a test tone's own rate, else the
// rate the format id names (the engine's open report, taken by the events, may replace it).
std::pair<std::uint32_t, std::uint32_t> exclusive_event_format(const PlayUriRequest& request) {
  if (const auto tone = local_native_playback::parse_test_tone_pcm_rate(request.uri)) {
    return {*tone, *tone >= 96000 ? 24U : 16U};
  }
  if (request.format_id == 27) return {192000, 24};
  if (request.format_id == 18) return {96000, 24};
  return {44100, 16};
}

void tell_exclusive_start(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                          const Status& result) {
  auto* const events = areas.exclusive_events();
  if (events == nullptr) return;
  bool local = false;
  {
    auto locked = state->lock();
    if (!locked) return;
    const auto found = (*locked)->renderers.find(request.renderer_id);
    local = found != (*locked)->renderers.end() &&
            corvane::renderer::is_kind(found->second.transport_type, corvane::renderer::TransportKind::local_native);
  }
  if (!local) return;
  const auto [rate, bits] = exclusive_event_format(request);
  if (result) {
    events->exclusive_playback_started(request.renderer_id, rate, bits);
  } else {
    events->exclusive_playback_start_failed(request.renderer_id, result.error().message, rate, bits);
  }
}

// The bookkeeping of a play that worked, only while no newer play of the renderer took over.
Status record_success(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                      const play_uri_guards::InFlightPlay& play) {
  auto& guards = playback::runtime_of(*state).play_uri_guards;
  guards.record_play_ok(request.renderer_id);
  std::optional<playback::MonitorStart> monitor;
  bool exclusive = false;
  {
    auto guard = lock_state_for_transport(*state);
    if (!guard) return std::move(guard).error();
    if (!guards.is_current(play)) return {};
    auto& inner = **guard;
    inner.active_renderer_id = request.renderer_id;
    inner.local_playback_sessions.erase(request.renderer_id);
    if (const auto found = inner.renderers.find(request.renderer_id); found != inner.renderers.end()) {
      auto& record = found->second;
      setnext_boundary::clear_queued_fields(record);
      if (!record.control_url.empty()) {
        monitor = playback::MonitorStart{
            request.renderer_id, record.control_url, request.duration_secs,
            renderer_capabilities::renderer_playback_hints::renderer_skips_transport_info_poll(
                renderer::device_profile_of(record), record.transport_type),
            record.gapless_enabled && record.avt_supports_set_next};
      } else {
        exclusive = renderer_driver::driver_of(record).play_road() == renderer_driver::PlayRoad::exclusive_output;
      }
    }
  }
  auto* const monitors = areas.monitors();
  if (monitors == nullptr) return {};
  if (monitor) monitors->start_transport_monitor(state, *monitor);
  if (exclusive) monitors->start_exclusive_evidence_monitor(state, request.renderer_id, request.duration_secs);
  if (monitor || exclusive) monitors->clear_track_end_session(state, request.renderer_id);
  return {};
}

void spawn_plain_advance_confirm(playback::PlaybackAreas& areas, const SharedState& state,
                                 const PlayUriRequest& request) {
  std::optional<std::string> control_url;
  {
    auto locked = state->lock();
    if (!locked) return;
    const auto found = (*locked)->renderers.find(request.renderer_id);
    if (found == (*locked)->renderers.end()) return;
    const auto& type = found->second.transport_type;
    const auto kind = corvane::renderer::transport_kind_from(type);
    if (kind == corvane::renderer::TransportKind::openhome || kind == corvane::renderer::TransportKind::bluesound ||
        kind == corvane::renderer::TransportKind::local_native) {
      return;
    }
    if (!found->second.control_url.empty()) control_url = found->second.control_url;
  }
  auto* const advance = areas.advance();
  if (advance == nullptr) return;
  advance->spawn_plain_advance_confirm(
      state, request.renderer_id, control_url,
      playback_strategy::TrackParams{request.uri, request.title, request.artist, request.album, request.art_url,
                                     request.start_seconds, request.format_id, request.duration_secs});
}

Status run_admitted(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                    const PlayOptions& options,
                    const std::shared_ptr<play_uri_guards::InFlightPlay>& play) {
  playback_strategy::PlayRun run;
  run.wire = options.wire.under(play->cancellation());
  run.wire = play_wire::with_program_clients(std::move(run.wire), *state);
  run.is_current = [state, play] { return playback::runtime_of(*state).play_uri_guards.is_current(*play); };
  run.limits = options.limits;
  run.field_reports = areas.field_reports();

  auto* exclusive = areas.exclusive_output();
  if (exclusive != nullptr && exclusive->should_skip_play_uri_exclusive_reopen(state, request.uri)) {
    CORVANE_LOG_INFO(kPlayUriTarget, "play_uri: live exclusive session matches URI \u2014 skipping stop/reopen for {}",
                     request.renderer_id);
    auto locked = state->lock();
    if (locked) (*locked)->active_renderer_id = request.renderer_id;
    return {};
  }
  if (exclusive != nullptr) {
    // A session that went live on this URI meanwhile is kept, not stopped under the new play.
    if (exclusive->should_skip_play_uri_exclusive_reopen(state, request.uri)) {
      CORVANE_LOG_INFO(kPlayUriTarget, "play_uri: preserving live local exclusive/shared session for uri (not stopping engine)");
    } else {
      exclusive->stop_local_exclusive_playback(state);
    }
  }
  // Without track advance no plain advance is pending.
  const bool advance_pending =
      areas.advance() != nullptr && areas.advance()->take_plain_advance_pending(state, request.renderer_id);
  write_request_beacon(state, request);
  auto previous = previous_zone(state, request.renderer_id);
  if (!previous) return std::move(previous).error();
  stop_previous_zone(areas, state, *previous, run.wire);
  if (auto* monitors = areas.monitors()) monitors->abort_all_transport_monitors(state, "play_uri URI load");

  Status result;
  for (std::size_t attempt = 0; attempt < options.retry_delays.size(); ++attempt) {
    if (attempt > 0 && !run.wire.pause(options.retry_delays[attempt])) break;
    result = play_uri_inner(areas, state, request, run);
    if (result || run.wire.cancelled()) break;
    const bool transient =
        soap::classify_playback_error(result.error().message) == soap::PlaybackErrorClass::Transient &&
        result.error().code != playback_strategy::kOriginFailedCode;
    if (!transient || attempt + 1 >= options.retry_delays.size()) break;
    CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: transient failure attempt {} for {} \u2014 retrying: {}", attempt + 1,
                     request.renderer_id, result.error().message);
  }
  if (!run.is_current()) return fail(std::string(kSupersededText));
  send_field_report(areas, state, request.renderer_id, result);
  tell_exclusive_start(areas, state, request, result);
  if (result) {
    if (auto recorded = record_success(areas, state, request, *play); !recorded) {
      CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: bookkeeping after play skipped: {}", recorded.error().message);
    }
  }
  if (advance_pending) spawn_plain_advance_confirm(areas, state, request);
  return result;
}

}  // namespace

Status check_play_uri_scheme(std::string_view uri) {
  const auto scheme = play_uri_scheme_of(uri);
  if (!scheme) return fail(std::string("unsupported URI: no scheme"));
  if (*scheme != "http" && *scheme != "https") return fail(fmt::format("unsupported URI scheme: {}", *scheme));
  return {};
}

Status check_play_uri_host(std::string_view uri, std::uint16_t own_proxy_port) {
  auto target = url_target::read_url_target(uri);
  if (!target) {
    // A URL of another scheme ("file:///etc/passwd") is refused in the scheme check's words.
    if (Status scheme = check_play_uri_scheme(uri); !scheme) return scheme;
    return fail(fmt::format("unsupported URI: {}", target.error().message));
  }
  const std::string& host = target->host;
  if (!url_target::is_host_only(host)) return {};
  in_addr v4{};
  in6_addr v6{};
  const bool is_loopback = host == "localhost" || host.ends_with(".localhost") ||
                           (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                           (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (is_loopback && own_proxy_port != 0 && target->port == own_proxy_port) return {};
  return fail(fmt::format("unsupported URI host: {} is a loopback, link-local or unspecified address", host));
}

Status check_play_uri_host(const SharedState& state, std::string_view uri) {
  return check_play_uri_host(uri, own_proxy_port(state));
}

Result<std::string> admitted_stream_url(std::string_view uri, std::uint16_t own_proxy_port) {
  if (Status checked = check_play_uri_host(uri, own_proxy_port); !checked) return std::move(checked).error();
  if (Status checked = check_play_uri_scheme(uri); !checked) return std::move(checked).error();
  // The checks read "http" or "https" in some letter case, then one to three slashes.
  const auto colon = uri.find(':');
  const std::string_view scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 1);
  std::size_t slashes = 0;
  for (; rest.starts_with('/'); ++slashes) rest.remove_prefix(1);
  if (slashes == 2 && ascii::lower(scheme) == scheme) return std::string(uri);
  std::string written = ascii::lower(scheme) + "://" + std::string(rest);
  // What the renderer is handed is judged too.
  if (Status checked = check_play_uri_host(written, own_proxy_port); !checked) return std::move(checked).error();
  return written;
}

Result<std::string> admitted_stream_url(const SharedState& state, std::string_view uri) {
  return admitted_stream_url(uri, own_proxy_port(state));
}

Status admit_play_uri_request(const SharedState& state, PlayUriRequest& request) {
  auto admitted = admitted_stream_url(state, request.uri);
  if (!admitted) {
    CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: refused for {}: {}", request.renderer_id, admitted.error().message);
    return std::move(admitted).error();
  }
  request.uri = std::move(*admitted);
  return {};
}

Status play_uri(playback::PlaybackAreas& areas, const SharedState& state, const PlayUriRequest& request,
                const PlayOptions& options) {
  if (auto checked = check_play_uri_scheme(request.uri); !checked) {
    CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: refused for {}: {}", request.renderer_id, checked.error().message);
    return checked;
  }
  auto& guards = playback::runtime_of(*state).play_uri_guards;
  const auto admission = guards.arm_play_uri_inflight(request.renderer_id, request.uri);
  if (admission.joins_running) {
    CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: identical uri already in flight for {} ({}ms ago) \u2014 awaiting its result",
                     request.renderer_id, admission.play->age_ms());
    return admission.play->wait();
  }
  if (admission.superseded) {
    CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: superseding play in flight for {} ({}ms ago)", request.renderer_id,
                     admission.superseded->age_ms());
    if (!admission.superseded->wait_for(play_uri_guards::kSupersededStopLimit)) {
      CORVANE_LOG_WARN(kPlayUriTarget, "play_uri: superseded play for {} still running \u2014 going on", request.renderer_id);
    }
  }
  Status result = admission.play->cancellation()->is_cancelled() ? Status(fail(std::string(kSupersededText)))
                                                                 : run_admitted(areas, state, request, options, admission.play);
  guards.clear_play_uri_guards(admission.play, result);
  return result;
}

}  // namespace corvane::commands

// Preparing the renderers of a group and starting or stopping them together.
#include <algorithm>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "advance/multizone.hpp"
#include "logging/logging.hpp"
#include "playback/origin_failure.hpp"
#include "playback/play_confirm_wait.hpp"
#include "playback/transport.hpp"
#include "proxy/listener.hpp"
#include "proxy/streams.hpp"
#include "renderers/capabilities/advertised_sink_mime.hpp"
#include "renderers/upnp/avtransport_url.hpp"
#include "renderers/upnp/renderer_clients.hpp"
#include "model/renderer_profile.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
#include "state/timing_overrides.hpp"
#include "upnp/soap/action.hpp"

namespace corvane::multizone {
namespace {

constexpr std::string_view kMultizoneStartTarget = "corvane_connector_core::multizone";
constexpr std::size_t kLoggedUrlBytes = 80;
constexpr std::chrono::milliseconds kRygelSettle{1500};
constexpr std::chrono::milliseconds kSettle{200};
constexpr std::chrono::milliseconds kStoppedPollInterval{100};
constexpr int kStoppedPolls = 20;
// The start proof looks at the proxy's delivery record every step and reads the position every
// few steps, as the single play's confirmation does.
constexpr std::chrono::milliseconds kStartProofStep{50};
constexpr std::int64_t kStartProofStepsPerPosition = 6;
// How much longer a verdict on the stream is waited for while the proxy still waits on its
// origin: the proxy's own limit for that answer, and a margin.
constexpr std::chrono::milliseconds kOriginVerdictGrace{play_confirm_wait::kOriginVerdictGraceMs};

struct RendererCopy {
  std::string name;
  std::string manufacturer;
  std::string model;
  std::string transport_type;
  std::vector<std::string> sink_protocols;
  std::optional<renderer_capabilities::RendererCapabilities> caps;
  device_profile::DeviceProfile profile;
};

MultizoneResult failed(std::string renderer_id, std::string error) {
  return {std::move(renderer_id), false, std::move(error)};
}

// What a BluOS member is handed: its address and the track.
bluesound::PlayRequest bluos_request(const sync::SyncTarget& target, const TrackDescriptor& track) {
  return {target.ip, track.stream_url, track.title, track.artist, track.album, track.art_url};
}

MultizoneResult play_on_bluos(const sync::SyncTarget& target, const TrackDescriptor& track, bool repeat,
                              const GroupWire& wire) {
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:calibration] Bluesound '{}': sending play_url_nowait → {} (repeat={})",
                   target.name, target.ip, repeat);
  if (Status played = wire.bluos_play(bluos_request(target, track), repeat); !played) {
    CORVANE_LOG_ERROR(kMultizoneStartTarget, "[Multizone:calibration] Bluesound '{}': play_url_nowait FAILED: {}", target.name,
                      played.error().message);
    return failed(target.renderer_id, played.error().message);
  }
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:calibration] Bluesound '{}': play_url_nowait OK", target.name);
  return {target.renderer_id, true, std::nullopt};
}

// The failed fetch of the stream's origin, waited for while the proxy is still waiting on the
// origin; nothing when it answered, the stream has no origin, or the wait ended first.
std::optional<OriginOutcome> failed_origin(const std::string& stream_url, const GroupWire& wire) {
  if (!wire.origin_fetch) return std::nullopt;
  for (auto waited = std::chrono::milliseconds(0);; waited += kStartProofStep) {
    auto outcome = wire.origin_fetch(stream_url);
    if (!outcome || outcome->fetch.state == proxy::OriginFetch::State::Answered) return std::nullopt;
    if (outcome->fetch.state == proxy::OriginFetch::State::Failed) return outcome;
    if (waited >= kOriginVerdictGrace) return std::nullopt;
    wire.sleep(kStartProofStep);
  }
}

std::string origin_failure_text(const std::string& renderer_name, const OriginOutcome& origin) {
  return playback_strategy::origin_failure_message(renderer_name, origin.origin_url, origin.fetch);
}

// A member whose setup failed: its own id, and the origin's failure when that is why (a
// renderer that checks the stream at SetAVTransportURI refuses it when the proxy could not
// fetch it).
MultizoneResult setup_failed(const sync::SyncTarget& target, const std::string& error, const std::string& stream_url,
                             const GroupWire& wire) {
  if (const auto origin = failed_origin(stream_url, wire)) {
    return failed(target.renderer_id, origin_failure_text(target.name, *origin));
  }
  return failed(target.renderer_id, error);
}

std::vector<Status> play_all_at_once(const std::vector<std::string>& control_urls, const GroupWire& wire) {
  std::vector<std::future<Status>> requests;
  requests.reserve(control_urls.size());
  for (const auto& url : control_urls) {
    requests.push_back(std::async(std::launch::async, [&wire, url]() -> Status {
      auto sent = wire.avtransport_at(url).play();
      if (!sent) return std::move(sent).error();
      return {};
    }));
  }
  std::vector<Status> outcomes;
  for (auto& request : requests) outcomes.push_back(request.get());
  return outcomes;
}

bool transport_at_rest(const Result<std::string>& answer) {
  if (!answer) return false;
  const auto state = soap::transport_state_from_response(*answer);
  return state && (*state == "STOPPED" || *state == "NO_MEDIA_PRESENT");
}

// A playing renderer starts a new URI the moment it is set, ahead of its Play, so every start
// path stops a member that is not at rest and waits until it says so. The wait is bounded: a
// renderer that never reports STOPPED is started as it is, and one that cannot tell its state
// is only sent the Stop.
void rest_before_new_uri(const std::string& name, const std::string& control_url, const GroupWire& wire) {
  const auto before = wire.avtransport_at(control_url).get_transport_info();
  if (transport_at_rest(before)) return;
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:setup] '{}': Stop before its new URI — it is not stopped", name);
  if (auto sent = wire.avtransport_at(control_url).stop(); !sent) {
    CORVANE_LOG_WARN(kMultizoneStartTarget, "[Sync] stop failed for '{}': {}", name, sent.error().message);
    return;
  }
  if (!before) return;
  for (int poll = 0; poll < kStoppedPolls; ++poll) {
    if (transport_at_rest(wire.avtransport_at(control_url).get_transport_info())) return;
    wire.sleep(kStoppedPollInterval);
  }
  CORVANE_LOG_WARN(kMultizoneStartTarget, "[Multizone:setup] '{}' did not report STOPPED before its new URI", name);
}

// Proof that a member really started: the track's data reached it, or its position moved. Its
// fetch alone is none: the proxy may have had nothing to give it. Nothing when it started, else
// why it did not.
std::optional<std::string> member_not_started(const sync::SyncTarget& target, const std::string& stream_url,
                                              const GroupWire& wire, std::chrono::milliseconds window) {
  const auto reached = [&] { return wire.first_data && wire.first_data(stream_url, target.ip).has_value(); };
  const auto origin_state = [&]() -> std::optional<OriginOutcome> {
    return wire.origin_fetch ? wire.origin_fetch(stream_url) : std::nullopt;
  };
  std::optional<std::uint64_t> first_position;
  const auto steps = window / kStartProofStep;
  for (std::int64_t step = 0;; ++step) {
    if (reached()) return std::nullopt;
    // The data can no longer come: the proxy's own fetch of it failed.
    if (const auto origin = origin_state(); origin && origin->fetch.state == proxy::OriginFetch::State::Failed) {
      return origin_failure_text(target.name, *origin);
    }
    if (step % kStartProofStepsPerPosition == 0) {
      if (const auto position = sync::poll_device_position(target, wire.sync)) {
        if (!first_position) {
          first_position = position->position_ms;
        } else if (position->position_ms > *first_position) {
          return std::nullopt;
        }
      }
    }
    if (step >= steps) break;
    wire.sleep(kStartProofStep);
  }
  if (reached()) return std::nullopt;
  if (const auto origin = failed_origin(stream_url, wire)) return origin_failure_text(target.name, *origin);
  return fmt::format("'{}' did not start: the track's data never reached it and its position did not move",
                     target.name);
}

}  // namespace

GroupWire GroupWire::real(control_url::ControlUrlNetwork& network,
                          std::shared_ptr<const renderer_clients::RendererClientsTable> clients) {
  GroupWire wire;
  wire.ensure_avt_url = [&network](const SharedState& state, const std::string& renderer_id) {
    return control_url::ControlUrlResolver(state, network).ensure_renderer_avt_url(renderer_id);
  };
  wire.renderer_avt_action = [&network](const SharedState& state, const std::string& renderer_id, std::string_view action,
                                        std::string_view arguments) {
    return control_url::ControlUrlResolver(state, network).soap_avt_action(renderer_id, action, arguments);
  };
  wire.avt_action = [clients = std::move(clients)](const std::string& url, std::string_view action,
                                                   std::string_view arguments) {
    return renderer_clients::avtransport_at(clients.get(), url, nullptr).action(action, arguments);
  };
  wire.sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  return wire;
}

GroupWire GroupWire::real_through_proxy_of(const SharedState& state, control_url::ControlUrlNetwork& network) {
  GroupWire wire = real(network, renderer_clients::renderer_clients_of(*state));
  const std::shared_ptr<proxy::LanAddress> lan = proxy::runtime_of(*state).lan_address;
  const std::shared_ptr<const proxy::BoundPort> bound = proxy::runtime_of(*state).bound_port;
  const std::shared_ptr<proxy::NetworkSessionWatches> watches = proxy::runtime_of(*state).session_watches;
  // Both streams are watched, so the measurement and the start proof see each member's fetch.
  const auto watch = [watches](const std::string& url, std::string_view renderer_ip) {
    if (const auto id = proxy::session_id_from_stream_url(url)) {
      proxy::register_network_session_watch(*watches, *id, renderer_ip);
    }
  };
  wire.register_group_stream = [lan, bound, watch](auto& sessions, std::string_view upstream,
                                                   std::string_view renderer_ip, std::uint16_t port) {
    std::string url = proxy::register_multizone_stream(*lan, *bound, sessions, upstream, renderer_ip, port);
    watch(url, renderer_ip);
    return url;
  };
  wire.register_calibration_stream = [lan, bound, watch](auto& sessions, std::string_view path,
                                                         std::string_view renderer_ip, std::uint16_t port) {
    auto url = proxy::register_calibration_stream(*lan, *bound, sessions, path, renderer_ip, port);
    if (url) watch(*url, renderer_ip);
    return url;
  };
  wire.first_data = [watches](const std::string& stream_url,
                              const std::string& renderer_ip) -> std::optional<std::chrono::steady_clock::time_point> {
    const auto id = proxy::session_id_from_stream_url(stream_url);
    if (!id) return std::nullopt;
    return proxy::first_data_to(*watches, *id, renderer_ip);
  };
  std::shared_ptr<PoisonMutex<state::ProxySessionMap>> sessions;
  if (auto locked = state->lock()) sessions = locked.value()->proxy_sessions;
  wire.origin_fetch = [watches, sessions](const std::string& stream_url) -> std::optional<OriginOutcome> {
    const auto id = proxy::session_id_from_stream_url(stream_url);
    if (!id || !sessions) return std::nullopt;
    auto fetch = proxy::origin_fetch_of(*watches, *id);
    if (!fetch) return std::nullopt;
    auto map = sessions->lock();
    const auto found = map->find(*id);
    if (found == map->end()) return std::nullopt;
    return OriginOutcome{found->second.source, std::move(*fetch)};
  };
  return wire;
}

upnp::AvTransportClient GroupWire::renderer_avtransport(const SharedState& state, const std::string& renderer_id) const {
  return upnp::AvTransportClient([send = renderer_avt_action, state, renderer_id](std::string_view action,
                                                                                  std::string_view arguments) {
    return send(state, renderer_id, action, arguments);
  });
}

upnp::AvTransportClient GroupWire::avtransport_at(const std::string& control_url) const {
  return upnp::AvTransportClient([send = avt_action, control_url](std::string_view action, std::string_view arguments) {
    return send(control_url, action, arguments);
  });
}

std::string preferred_mime_for_format(std::uint32_t format_id) {
  switch (format_id) {
    case 5:
    case 7:
      return "audio/mpeg";
    case 50:
    case 200:
    case 201:
    case 202:
      return "audio/wav";
    case 100:
    case 101:
    case 102:
      return "application/x-dsf";
    default:
      return "audio/flac";
  }
}

Result<SetupResult> setup_transport_uri(const SharedState& state, const std::string& renderer_id,
                                        const TrackDescriptor& track, const GroupWire& wire) {
  RendererCopy copy;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = find_renderer(locked.value()->renderers, renderer_id);
    if (!found) return fail(fmt::format("Renderer {} not found", renderer_id));
    const auto& record = found->second;
    copy = {record.name,          record.manufacturer, record.model,
            record.transport_type, record.sink_protocols, record.caps,
            renderer::device_profile_of(record)};
  }
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:setup] renderer='{}' id={} transport={}", copy.name, renderer_id,
                   copy.transport_type);
  auto control_url = wire.ensure_avt_url(state, renderer_id);
  if (!control_url) return std::move(control_url).error();

  using device_profile::DeviceFlag;
  const bool limited = copy.profile.has(DeviceFlag::loads_new_uri_slowly);
  const bool sonos = copy.profile.has(DeviceFlag::is_sonos);
  const bool rygel = control_url->find("Rygel") != std::string::npos ||
                     copy.profile.has(DeviceFlag::is_gstreamer_renderer) || limited;

  const std::uint32_t format_id = (sonos && track.format_id == 27) ? 6 : track.format_id;
  const auto [mime, protocol_info] = renderer_capabilities::advertised_sink_mime::select_mime_and_protocol(
      preferred_mime_for_format(format_id), copy.caps, copy.sink_protocols);
  (void)mime;

  transport::DidlItem item;
  item.title = track.title;
  item.artist = track.artist;
  item.album = track.album;
  item.art_url = track.art_url;
  item.protocol_info = protocol_info;
  item.duration_attr = transport::format_duration_attr(track.duration_secs);
  item.stream_url = track.stream_url;
  item.audio = transport::resolve_stream_didl_audio_specs(format_id);
  const std::string escaped_didl = transport::xml_escape(transport::build_didl_lite(item));

  rest_before_new_uri(copy.name, *control_url, wire);
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:setup] '{}': SetAVTransportURI (rygel={} sonos={})", copy.name, rygel, sonos);
  if (auto sent = wire.renderer_avtransport(state, renderer_id).set_av_transport_uri(track.stream_url, escaped_didl);
      !sent) {
    return fail(fmt::format("SetAVTransportURI failed for '{}': {}", copy.name, sent.error().message));
  }
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:setup] '{}': SetAVTransportURI OK", copy.name);
  if (rygel) {
    const std::chrono::milliseconds settle =
        timing_overrides::timing_overrides().group_slow_renderer_settle.value_or(kRygelSettle);
    CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:setup] '{}': Rygel post-SetURI delay {}ms", copy.name,
                     settle.count());
    wire.sleep(settle);
  } else {
    wire.sleep(kSettle);
  }
  if (auto locked = state->lock()) {
    auto& renderers = locked.value()->renderers;
    if (auto found = find_renderer(renderers, renderer_id)) {
      auto& record = renderers.at(found->first);
      record.last_uri = track.stream_url;
      record.last_uri_metadata = escaped_didl;
    }
  }
  return SetupResult{renderer_id, *control_url, copy.name, rygel, sonos};
}

std::vector<MultizoneResult> multizone_simultaneous_play(const SharedState& state,
                                                         const std::vector<sync::SyncTarget>& group,
                                                         const TrackDescriptor& track, bool repeat,
                                                         const GroupWire& wire) {
  const auto bluos_count =
      static_cast<std::size_t>(std::count_if(group.begin(), group.end(), [](const auto& t) { return sync::is_bluos(t); }));
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:calibration] simultaneous play: {} UPnP + {} Bluesound devices, url={}…",
                   group.size() - bluos_count, bluos_count, cut_to_bytes(track.stream_url, kLoggedUrlBytes));
  std::vector<MultizoneResult> setup_failures;
  std::vector<const sync::SyncTarget*> bluos_members;
  std::vector<std::pair<const sync::SyncTarget*, std::future<Result<SetupResult>>>> setups;
  for (const auto& target : group) {
    if (sync::is_bluos(target)) {
      CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:calibration] Bluesound '{}' ({}) → play_url_nowait", target.name,
                       target.ip);
      bluos_members.push_back(&target);
      continue;
    }
    CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:calibration] UPnP '{}' ({}) → SetAVTransportURI + Play", target.name,
                     target.ip);
    setups.emplace_back(&target, std::async(std::launch::async, [&state, id = target.renderer_id, &track, &wire] {
                          return setup_transport_uri(state, id, track, wire);
                        }));
  }
  std::vector<SetupResult> kept;
  for (auto& [target, setup] : setups) {
    auto outcome = setup.get();
    if (outcome) {
      kept.push_back(std::move(*outcome));
    } else {
      setup_failures.push_back(setup_failed(*target, outcome.error().message, track.stream_url, wire));
    }
  }
  std::vector<MultizoneResult> results = std::move(setup_failures);
  // A BluOS member is handed the stream and started by one request, which leaves with the UPnP
  // members' Plays: sent while they are still being prepared, it would start that much ahead of
  // them (200 ms to 1.5 s), and a measured start would take the head start for its latency.
  std::vector<std::future<MultizoneResult>> bluos_plays;
  for (const sync::SyncTarget* target : bluos_members) {
    bluos_plays.push_back(std::async(std::launch::async, [target = *target, &track, repeat, &wire] {
      return play_on_bluos(target, track, repeat, wire);
    }));
  }
  if (!kept.empty()) {
    std::vector<std::string> urls;
    for (const auto& setup : kept) urls.push_back(setup.control_url);
    const auto outcomes = play_all_at_once(urls, wire);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (outcomes[i]) {
        CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:calibration] UPnP '{}': Play OK", kept[i].name);
        results.push_back({kept[i].renderer_id, true, std::nullopt});
      } else {
        CORVANE_LOG_ERROR(kMultizoneStartTarget, "[Multizone:calibration] UPnP '{}': Play FAILED: {}", kept[i].name,
                          outcomes[i].error().message);
        results.push_back(failed(kept[i].renderer_id,
                                 fmt::format("Play failed for '{}': {}", kept[i].name, outcomes[i].error().message)));
      }
    }
  }
  for (auto& play : bluos_plays) results.push_back(play.get());
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:calibration] simultaneous play complete: {} results", results.size());
  return results;
}

void stop_all_renderers(const std::vector<sync::SyncTarget>& group, const GroupWire& wire) {
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Sync] stopping {} renderers", group.size());
  std::vector<std::future<void>> stops;
  for (const auto& target : group) {
    stops.push_back(std::async(std::launch::async, [target, &wire] {
      Status outcome;
      if (sync::is_bluos(target)) {
        CORVANE_LOG_INFO(kMultizoneStartTarget, "[Sync] stop '{}' via Bluesound HTTP /Stop → {}", target.name, target.ip);
        outcome = wire.bluos_stop(target.ip);
      } else if (target.control_url.empty()) {
        CORVANE_LOG_WARN(kMultizoneStartTarget, "[Sync] stop '{}': no transport path available", target.name);
      } else {
        CORVANE_LOG_INFO(kMultizoneStartTarget, "[Sync] stop '{}' via UPnP SOAP Stop", target.name);
        if (auto sent = wire.avtransport_at(target.control_url).stop(); !sent) outcome = std::move(sent).error();
      }
      if (outcome) {
        CORVANE_LOG_INFO(kMultizoneStartTarget, "[Sync] stop OK for '{}'", target.name);
      } else {
        CORVANE_LOG_WARN(kMultizoneStartTarget, "[Sync] stop failed for '{}': {}", target.name, outcome.error().message);
      }
    }));
  }
  for (auto& stop : stops) stop.get();
}

std::vector<MultizoneResult> confirm_members_started(std::vector<MultizoneResult> results,
                                                    const std::vector<sync::SyncTarget>& group,
                                                    const std::string& stream_url, const GroupWire& wire,
                                                    std::chrono::milliseconds window) {
  std::vector<std::pair<std::size_t, std::future<std::optional<std::string>>>> proofs;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].success) continue;
    const auto target = std::find_if(group.begin(), group.end(), [&](const sync::SyncTarget& t) {
      return t.renderer_id == results[i].renderer_id;
    });
    if (target == group.end() || sync::is_bluos(*target)) continue;
    proofs.emplace_back(i, std::async(std::launch::async, [target = *target, &stream_url, &wire, window] {
                          return member_not_started(target, stream_url, wire, window);
                        }));
  }
  for (auto& [index, proof] : proofs) {
    auto error = proof.get();
    if (!error) continue;
    CORVANE_LOG_ERROR(kMultizoneStartTarget, "[Multizone] {}", *error);
    results[index] = failed(results[index].renderer_id, std::move(*error));
  }
  return results;
}

namespace {

struct StaggerStart {
  std::string renderer_id;
  std::string name;
  // A UPnP member is sent Play at its control URL; a BluOS one is handed the track and started.
  std::string control_url;
  std::optional<bluesound::PlayRequest> bluos;
  std::uint64_t delay_ms = 0;
};

}  // namespace

std::vector<MultizoneResult> multizone_staggered_play(const std::vector<sync::PlayScheduleEntry>& schedule,
                                                      const SharedState& state, const TrackDescriptor& track,
                                                      const GroupWire& wire) {
  CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone] staggered play: {} devices in schedule", schedule.size());
  std::vector<std::pair<const sync::SyncTarget*, std::future<Result<SetupResult>>>> setups;
  for (const auto& entry : schedule) {
    if (sync::is_bluos(entry.target)) {
      CORVANE_LOG_INFO(kMultizoneStartTarget, "[Multizone:stagger] Bluesound '{}' — skipping URI setup (play_url_nowait handles both)",
                       entry.target.name);
      continue;
    }
    setups.emplace_back(&entry.target,
                        std::async(std::launch::async, [&state, id = entry.target.renderer_id, &track, &wire] {
                          return setup_transport_uri(state, id, track, wire);
                        }));
  }
  std::vector<MultizoneResult> results;
  std::vector<SetupResult> kept;
  for (auto& [target, setup] : setups) {
    auto outcome = setup.get();
    if (outcome) {
      kept.push_back(std::move(*outcome));
    } else {
      results.push_back(setup_failed(*target, outcome.error().message, track.stream_url, wire));
    }
  }
  std::vector<StaggerStart> starts;
  for (const auto& entry : schedule) {
    if (sync::is_bluos(entry.target)) {
      starts.push_back({entry.target.renderer_id, entry.target.name, {}, bluos_request(entry.target, track),
                        entry.delay_ms});
      continue;
    }
    const auto setup = std::find_if(kept.begin(), kept.end(),
                                    [&](const SetupResult& s) { return s.renderer_id == entry.target.renderer_id; });
    if (setup == kept.end()) continue;
    starts.push_back({entry.target.renderer_id, entry.target.name, setup->control_url, std::nullopt, entry.delay_ms});
  }
  std::stable_sort(starts.begin(), starts.end(),
                   [](const StaggerStart& a, const StaggerStart& b) { return a.delay_ms < b.delay_ms; });

  // Every Play leaves at its own deadline from one start instant, each on its own thread:
  // waiting for one renderer's answer before the next delay would add every earlier round
  // trip to the later starts.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Status>> plays;
  for (const auto& entry : starts) {
    plays.push_back(std::async(std::launch::async, [&wire, entry, start]() -> Status {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(entry.delay_ms));
      CORVANE_LOG_INFO(kMultizoneStartTarget, "[Sync] firing Play -> '{}' (delay={}ms, type=\"{}\")", entry.name, entry.delay_ms,
                       entry.bluos ? "bluesound" : "upnp");
      if (entry.bluos) return wire.bluos_play(*entry.bluos, /*repeat=*/false);
      auto sent = wire.avtransport_at(entry.control_url).play();
      if (!sent) return std::move(sent).error();
      return {};
    }));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const Status outcome = plays[i].get();
    if (outcome) {
      CORVANE_LOG_INFO(kMultizoneStartTarget, "[Sync] Play OK for '{}'", starts[i].name);
      results.push_back({starts[i].renderer_id, true, std::nullopt});
    } else {
      CORVANE_LOG_ERROR(kMultizoneStartTarget, "[Sync] Play FAILED for '{}': {}", starts[i].name, outcome.error().message);
      results.push_back(failed(starts[i].renderer_id, outcome.error().message));
    }
  }
  return results;
}

}  // namespace corvane::multizone

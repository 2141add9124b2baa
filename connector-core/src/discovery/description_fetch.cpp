#include "discovery/description_fetch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "logging/logging.hpp"
#include "renderers/openhome/openhome_services.hpp"
#include "renderers/openhome/dual_stack_openhome.hpp"
#include "renderers/capabilities/protocol_info.hpp"
#include "upnp/soap/scpd.hpp"
#include "discovery/capability_probes.hpp"
#include "upnp/lan_peer_checks.hpp"
#include "upnp/url_reference.hpp"
#include "upnp/upnp_description.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::upnp";

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

Error reject(const DescriptionFetchContext& context, const std::string& location, std::string message) {
  if (context.rejections) context.rejections(message, location);
  return Error(std::move(message));
}

// A URL of the description made absolute, kept only when it names the device itself.
std::string device_url(std::string_view text, const std::string& location, const std::string& ip,
                       std::string_view what, std::string_view friendly_name) {
  auto absolute = make_absolute_url(text, location);
  if (absolute.empty() || url_names_device(absolute, ip)) return absolute;
  CORVANE_LOG_WARN(kTarget, "[upnp] ignoring {} URL {} of {}: it names another host than the device at {}", what,
                   absolute, friendly_name, ip);
  return {};
}

}  // namespace

std::string make_absolute_url(std::string_view text, std::string_view location) {
  if (text.empty()) return {};
  if (text.size() >= 4 && text.starts_with("http")) return std::string(text);
  return resolve_url_reference(location, text).value_or(std::string());
}

Result<renderer::Renderer> fetch_renderer_description(const std::string& location,
                                                      const DescriptionFetchContext& context) {
  if (auto complete = context.services.check_complete(); !complete) return std::move(complete).error();
  const auto timeout_text = std::to_string(kDescriptionTimeout.count());

  // Descriptions come only over plain http: anything else is not a LAN renderer's and would
  // make this computer reach elsewhere on a peer's word.
  if (url_scheme(location) != "http") {
    return reject(context, location,
                  fmt::format("Description fetch failed (timeout={}s): builder error: description location is not "
                              "an http URL",
                              timeout_text));
  }

  HttpRequest request;
  request.url = location;
  request.total_timeout = kDescriptionTimeout;
  request.max_response_bytes = upnp_description::kMaxDescriptionBytes;
  request.cancellation = context.cancellation;
  bool head_arrived = false;
  request.on_head = [&head_arrived](const HttpResponse&) {
    head_arrived = true;
    return true;
  };
  auto answer = HttpClient().send(std::move(request));
  if (!answer) {
    if (context.cancellation && context.cancellation->is_cancelled()) return std::move(answer).error();
    // Once the status line is in, what fails is reading the body: the client's error as it is.
    if (head_arrived || answer.error().message == kHttpBodyTooLargeText) return std::move(answer).error();
    return reject(context, location,
                  fmt::format("Description fetch failed (timeout={}s): {}", timeout_text, answer.error().message));
  }
  if (!answer->is_success()) {
    return reject(context, location,
                  fmt::format("Description HTTP {} from {}", soap::status_with_reason(answer->status), location));
  }
  const std::string& body = answer->body;

  const auto ip_host = url_host(location);
  if (!split_url_reference(location)) return fail(fmt::format("invalid url: {}", location));
  const std::string ip = ip_host.value_or(std::string());

  const auto parsed = upnp_description::parse_upnp_description(body);
  if (!parsed) return reject(context, location, fmt::format("Could not parse UPnP description XML from {}", location));
  const auto& d = *parsed;
  if (d.friendly_name.empty()) {
    return reject(context, location,
                  fmt::format("No friendlyName at {} (UDN={}, mfr={}, model={}) — would show raw ID in UI", location,
                              d.udn, d.manufacturer, d.model_name));
  }
  if (d.udn.empty()) {
    return reject(context, location,
                  fmt::format("No UDN at {} (name={}) — cannot uniquely identify device", location, d.friendly_name));
  }
  if (d.avtransport_control_url.empty() && d.openhome_playlist_control_url.empty()) {
    if (const auto satellite = upnp_description::sonos_bonded_satellite_friendly_name(body)) {
      return reject(context, location, "sonos_bonded_satellite:" + *satellite);
    }
    return reject(context, location,
                  fmt::format("No AVTransport or OpenHome Playlist service at {} ({}) — not an audio renderer",
                              location, d.friendly_name));
  }

  std::string volume_source;
  if (!d.rendering_control_url.empty()) {
    volume_source = d.rendering_control_url;
  } else if (!d.group_rendering_control_url.empty()) {
    volume_source = d.group_rendering_control_url;
    CORVANE_LOG_INFO(kTarget, "Volume URL: only GroupRenderingControl found for {}, using as fallback", d.friendly_name);
  }

  const auto manufacturer_lower = ascii::lower(d.manufacturer);
  const auto model_lower = ascii::lower(d.model_name);
  const auto name_lower = ascii::lower(d.friendly_name);
  const auto body_lower = ascii::lower(body);
  const auto& services = context.services;

  bool is_roon_ready = false;
  if (services.is_maker_device(d.friendly_name, d.model_name, d.manufacturer)) {
    is_roon_ready = true;
    CORVANE_LOG_INFO(kTarget, "Quentra device matched: name={} mfr={} model={} roon_ready={}", d.friendly_name,
                     d.manufacturer, d.model_name, true);
  } else {
    is_roon_ready = contains(manufacturer_lower, "roon") || contains(model_lower, "roon") ||
                    contains(name_lower, "roon") || contains(manufacturer_lower, "eversolo") ||
                    contains(name_lower, "eversolo") || contains(body_lower, "roonready") ||
                    contains(body_lower, "raat");
  }

  const bool uses_stop_for_pause = services.renderer_uses_stop_for_pause(d.friendly_name, d.manufacturer, d.model_name);
  if (uses_stop_for_pause) {
    CORVANE_LOG_INFO(kTarget, "WiiM/Linkplay detected: name={} mfr={} model={} — will use Stop-for-Pause",
                     d.friendly_name, d.manufacturer, d.model_name);
  }

  const auto name = d.friendly_name;
  const auto control_url = device_url(d.avtransport_control_url, location, ip, "AVTransport control", name);
  const auto volume_url = device_url(volume_source, location, ip, "volume control", name);
  const auto cm_url = device_url(d.connection_manager_control_url, location, ip, "ConnectionManager control", name);
  const auto scpd_url =
      device_url(upnp_description::avtransport_scpd_relative_url(body), location, ip, "AVTransport SCPD", name);

  // The three probes run side by side; the fetch waits for all of them and none can fail it.
  RaatProbeAnswer raat;
  std::vector<std::string> sink_protocols;
  bool set_next = false;
  {
    std::jthread raat_probe([&] {
      try {
        raat = probe_raat(RaatProbeInput{ip, name, d.udn, context.state, is_roon_ready}, services, context.cancellation);
      } catch (const std::exception& error) {
        CORVANE_LOG_WARN(kTarget, "RAAT probe failed for {}: {}", name, error.what());
      }
    });
    std::jthread sink_probe([&] {
      try {
        sink_protocols = probe_sink_protocols(cm_url, name, services, context.cancellation);
      } catch (const std::exception& error) {
        CORVANE_LOG_WARN(kTarget, "GetProtocolInfo failed for {}: {} — will use defaults", name, error.what());
      }
    });
    set_next = probe_set_next(scpd_url, name, context.cancellation);
  }

  renderer::Renderer record;
  record.id = d.udn;
  record.name = d.friendly_name;
  record.location = location;
  record.control_url = control_url;
  record.volume_url = volume_url;
  record.cm_url = cm_url;
  record.ip = ip;
  record.model = d.model_name;
  record.manufacturer = d.manufacturer;
  record.raat_port = raat.raat_port;
  record.raat_probed = raat.probed;
  record.is_roon_ready = is_roon_ready;
  record.uses_stop_for_pause = uses_stop_for_pause;
  record.avt_supports_set_next = set_next;

  if (!sink_protocols.empty()) {
    auto caps = renderer_capabilities::parse_protocol_info(sink_protocols);
    CORVANE_LOG_INFO(kTarget, "[caps] {} ({}): {} entries, {} MIMEs, {} DLNA profiles, native_dsd={}", name, ip,
                     caps.entries.size(), caps.mime_types.size(), caps.dlna_profiles.size(),
                     caps.advertises_native_dsd);
    record.caps = std::move(caps);
  }
  record.sink_protocols = std::move(sink_protocols);

  if (services.is_w2_platform(d.manufacturer, d.model_name, d.friendly_name)) {
    record.fixed_volume = false;
  } else if (raat.volume_script_refused) {
    record.fixed_volume = true;
  } else {
    record.fixed_volume = services.is_maker_streamer_name(name_lower);
  }

  if (!d.icon_url.empty()) {
    record.icon_url = make_absolute_url(d.icon_url, location);
    CORVANE_LOG_DEBUG(kTarget, "Icon URL for {}: {} ({}x{})", name, record.icon_url, d.icon_width, d.icon_height);
  }

  const auto openhome_url = device_url(d.openhome_playlist_control_url, location, ip, "OpenHome Playlist", name);
  const bool has_avtransport = !control_url.empty();

  auto triples = upnp_description::parse_document_services(body);
  for (auto& [service_type, service_control, service_events] : triples) {
    service_control = device_url(service_control, location, ip, "OpenHome control", name);
    service_events = device_url(service_events, location, ip, "OpenHome event", name);
  }
  const auto openhome_services = oh_detect::build_openhome_services(triples);

  namespace dual_stack = discovery_logic::dual_stack_openhome;
  record.transport_type = dual_stack::select_dual_stack_transport(has_avtransport, !openhome_url.empty(),
                                                                  d.manufacturer, d.model_name, d.friendly_name);
  if (!openhome_url.empty()) {
    CORVANE_LOG_INFO(kTarget, "OpenHome Playlist service found for {} at {} (has_avt={})", name, openhome_url,
                     has_avtransport);
    if (!has_avtransport || dual_stack::is_linn_renderer(d.manufacturer, d.model_name, d.friendly_name) ||
        dual_stack::is_auralic_renderer(d.manufacturer, d.model_name, d.friendly_name)) {
      record.openhome_playlist_url = openhome_url;
    }
  }
  record.can_play = has_avtransport || !openhome_url.empty();

  oh_detect::apply_openhome_detection(record, openhome_services);
  oh_detect::log_oh_detect(record);
  return record;
}

std::optional<Result<renderer::Renderer>> fetch_renderer_description_within(const std::string& location,
                                                                           std::chrono::milliseconds limit,
                                                                           const DescriptionFetchContext& context) {
  struct Shared {
    std::mutex mutex;  // guards result and expired
    std::condition_variable done;
    std::optional<Result<renderer::Renderer>> result;
    bool expired = false;
  };
  auto shared = std::make_shared<Shared>();
  auto token = std::make_shared<CancellationToken>();
  DescriptionFetchContext inner = context;
  inner.cancellation = token;
  inner.rejections = [shared, sink = context.rejections](std::string_view message, std::string_view at) {
    std::lock_guard lock(shared->mutex);
    if (!shared->expired && sink) sink(message, at);
  };
  std::uint64_t outer_waker = 0;
  if (context.cancellation) outer_waker = context.cancellation->add_waker([token] { token->cancel(); });

  // The fetch runs on its own thread so that the limit holds whatever a probe is waiting
  // for; once cut off it is cancelled and finishes on its own with nothing left to touch.
  std::thread([shared, inner = std::move(inner), location] {
    auto result = fetch_renderer_description(location, inner);
    std::lock_guard lock(shared->mutex);
    shared->result.emplace(std::move(result));
    shared->done.notify_all();
  }).detach();

  std::optional<Result<renderer::Renderer>> outcome;
  {
    std::unique_lock lock(shared->mutex);
    if (shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
      outcome = std::move(shared->result);
    } else {
      shared->expired = true;
    }
  }
  if (!outcome) token->cancel();
  if (context.cancellation) context.cancellation->remove_waker(outer_waker);
  return outcome;
}

std::optional<renderer::Renderer> direct_description_probe(const std::string& candidate_location,
                                                           const DescriptionFetchContext& context) {
  auto outcome = fetch_renderer_description_within(candidate_location, kDirectProbeLimit, context);
  if (!outcome || !*outcome) return std::nullopt;
  return std::move(**outcome);
}

}  // namespace corvane::upnp

#include "discovery/description_fetch.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "model/device_profile_table.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "upnp/openhome_services.hpp"
#include "upnp/dual_stack_openhome.hpp"
#include "upnp/protocol_info.hpp"
#include "upnp/soap/scpd.hpp"
#include "discovery/capability_probes.hpp"
#include "upnp/lan_peer_checks.hpp"
#include "upnp/url_reference.hpp"
#include "upnp/upnp_description.hpp"

namespace corvane::upnp {
namespace {

constexpr std::string_view kDescriptionFetchTarget = "corvane_connector_core::upnp";
// The client times its requests by a raw monotonic clock of its own, which may end one cut short
// by a deadline a moment before the steady clock reaches it.
constexpr std::chrono::milliseconds kClientClockSlack{20};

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
  CORVANE_LOG_WARN(kDescriptionFetchTarget, "[upnp] ignoring {} URL {} of {}: it names another host than the device at {}", what,
                   log_sanitizer::escape_control_bytes(absolute), log_sanitizer::escape_control_bytes(friendly_name),
                   ip);
  return {};
}

}  // namespace

std::string make_absolute_url(std::string_view text, std::string_view location) {
  if (text.empty()) return {};
  if (text.size() >= 4 && text.starts_with("http")) return std::string(text);
  return resolve_url_reference(location, text).value_or(std::string());
}

std::chrono::milliseconds description_request_timeout(const DescriptionFetchContext& context) {
  std::chrono::milliseconds timeout = kDescriptionTimeout;
  if (context.deadline) {
    // Rounded up, so a request cut by the time-out has outlasted the deadline; and never zero,
    // which would mean "no limit" to the client.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*context.deadline - std::chrono::steady_clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
  }
  return timeout;
}

Status check_before_request(const std::string& location, const DescriptionFetchContext& context) {
  if (auto complete = context.services.check_complete(); !complete) return std::move(complete).error();
  // Descriptions come only over plain http: anything else is not a LAN renderer's and would
  // make this computer reach elsewhere on a peer's word.
  if (url_scheme(location) != "http") {
    return reject(context, location,
                  fmt::format("Description fetch failed (timeout={}s): builder error: description location is not "
                              "an http URL",
                              kDescriptionTimeout.count()));
  }
  return {};
}

Error description_request_failed(const std::string& location, std::string_view client_error,
                                 const DescriptionFetchContext& context) {
  return reject(context, location,
                fmt::format("Description fetch failed (timeout={}s): {}", kDescriptionTimeout.count(), client_error));
}

Error description_status_refused(const std::string& location, int status, const DescriptionFetchContext& context) {
  return reject(context, location,
                fmt::format("Description HTTP {} from {}", soap::status_with_reason(status), location));
}

Result<CheckedDescription> check_description(const std::string& location, std::string body,
                                             const DescriptionFetchContext& context) {
  const auto ip_host = url_host(location);
  if (!split_url_reference(location)) return fail(fmt::format("invalid url: {}", location));
  const std::string ip = ip_host.value_or(std::string());

  auto parsed = upnp_description::parse_upnp_description(body);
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
    CORVANE_LOG_INFO(kDescriptionFetchTarget, "Volume URL: only GroupRenderingControl found for {}, using as fallback",
                     log_sanitizer::escape_control_bytes(d.friendly_name));
  }

  using device_profile::DeviceFlag;
  CheckedDescription checked;
  checked.profile = device_profile::match_device_profile(
      {.manufacturer = d.manufacturer, .model = d.model_name, .name = d.friendly_name, .id = d.udn});
  const auto& profile = checked.profile;
  if (profile.has(DeviceFlag::is_quentra)) {
    checked.is_roon_ready = true;
    CORVANE_LOG_INFO(kDescriptionFetchTarget, "Quentra device matched: name={} mfr={} model={} roon_ready={}",
                     log_sanitizer::escape_control_bytes(d.friendly_name),
                     log_sanitizer::escape_control_bytes(d.manufacturer),
                     log_sanitizer::escape_control_bytes(d.model_name), true);
  } else {
    // Besides the device's strings, the description may declare it anywhere in its body.
    const auto body_lower = ascii::lower(body);
    checked.is_roon_ready = profile.has(DeviceFlag::names_roon_ready) || contains(body_lower, "roonready") ||
                            contains(body_lower, "raat");
  }

  checked.uses_stop_for_pause = profile.has(DeviceFlag::uses_stop_for_pause);
  if (checked.uses_stop_for_pause) {
    CORVANE_LOG_INFO(kDescriptionFetchTarget, "WiiM/Linkplay detected: name={} mfr={} model={} — will use Stop-for-Pause",
                     log_sanitizer::escape_control_bytes(d.friendly_name),
                     log_sanitizer::escape_control_bytes(d.manufacturer),
                     log_sanitizer::escape_control_bytes(d.model_name));
  }

  const auto& name = d.friendly_name;
  checked.control_url = device_url(d.avtransport_control_url, location, ip, "AVTransport control", name);
  checked.volume_url = device_url(volume_source, location, ip, "volume control", name);
  checked.cm_url = device_url(d.connection_manager_control_url, location, ip, "ConnectionManager control", name);
  checked.scpd_url =
      device_url(upnp_description::avtransport_scpd_relative_url(body), location, ip, "AVTransport SCPD", name);
  checked.location = location;
  checked.ip = ip;
  checked.body = std::move(body);
  checked.parsed = std::move(*parsed);
  return checked;
}

RaatProbeAnswer run_raat_probe(const CheckedDescription& checked, const DescriptionFetchContext& context) {
  try {
    return probe_raat(RaatProbeInput{checked.ip, checked.parsed.friendly_name, checked.parsed.udn, context.state,
                                     checked.is_roon_ready},
                      context.services, context.cancellation);
  } catch (const std::exception& error) {
    CORVANE_LOG_WARN(kDescriptionFetchTarget, "RAAT probe failed for {}: {}",
                     log_sanitizer::escape_control_bytes(checked.parsed.friendly_name), error.what());
    return {};
  }
}

std::vector<std::string> run_sink_probe(const CheckedDescription& checked, const DescriptionFetchContext& context) {
  try {
    return probe_sink_protocols(checked.cm_url, checked.parsed.friendly_name, context.services, context.cancellation);
  } catch (const std::exception& error) {
    CORVANE_LOG_WARN(kDescriptionFetchTarget, "GetProtocolInfo failed for {}: {} — will use defaults",
                     log_sanitizer::escape_control_bytes(checked.parsed.friendly_name), error.what());
    return {};
  }
}

bool run_set_next_probe(const CheckedDescription& checked, const DescriptionFetchContext& context) {
  return probe_set_next(checked.scpd_url, checked.parsed.friendly_name, context.cancellation);
}

renderer::Renderer assemble_renderer(const CheckedDescription& checked, CapabilityAnswers answers) {
  const auto& d = checked.parsed;
  const auto& location = checked.location;
  const auto& ip = checked.ip;
  const auto& profile = checked.profile;
  const auto& name = d.friendly_name;
  const auto logged_name = log_sanitizer::escape_control_bytes(name);

  renderer::Renderer record;
  record.id = d.udn;
  record.name = d.friendly_name;
  record.location = location;
  record.control_url = checked.control_url;
  record.volume_url = checked.volume_url;
  record.cm_url = checked.cm_url;
  record.ip = ip;
  record.model = d.model_name;
  record.manufacturer = d.manufacturer;
  record.raat_port = answers.raat.raat_port;
  record.raat_probed = answers.raat.probed;
  record.is_roon_ready = checked.is_roon_ready;
  record.uses_stop_for_pause = checked.uses_stop_for_pause;
  record.avt_supports_set_next = answers.set_next;
  record.profile = profile;

  if (!answers.sink_protocols.empty()) {
    auto caps = renderer_capabilities::parse_protocol_info(answers.sink_protocols);
    CORVANE_LOG_INFO(kDescriptionFetchTarget, "[caps] {} ({}): {} entries, {} MIMEs, {} DLNA profiles, native_dsd={}", logged_name, ip,
                     caps.entries.size(), caps.mime_types.size(), caps.dlna_profiles.size(),
                     caps.advertises_native_dsd);
    record.caps = std::move(caps);
  }
  record.sink_protocols = std::move(answers.sink_protocols);

  using device_profile::DeviceFlag;
  if (profile.has(DeviceFlag::is_kef_w2_platform)) {
    record.fixed_volume = false;
  } else if (answers.raat.volume_script_refused) {
    record.fixed_volume = true;
  } else {
    record.fixed_volume = profile.has(DeviceFlag::fixed_volume_streamer_by_name);
  }

  if (!d.icon_url.empty()) {
    record.icon_url = make_absolute_url(d.icon_url, location);
    CORVANE_LOG_DEBUG(kDescriptionFetchTarget, "Icon URL for {}: {} ({}x{})", logged_name,
                      log_sanitizer::escape_control_bytes(record.icon_url), d.icon_width, d.icon_height);
  }

  const auto openhome_url = device_url(d.openhome_playlist_control_url, location, ip, "OpenHome Playlist", name);
  const bool has_avtransport = !checked.control_url.empty();

  auto triples = upnp_description::parse_document_services(checked.body);
  for (auto& [service_type, service_control, service_events] : triples) {
    service_control = device_url(service_control, location, ip, "OpenHome control", name);
    service_events = device_url(service_events, location, ip, "OpenHome event", name);
  }
  const auto openhome_services = oh_detect::build_openhome_services(triples);

  namespace dual_stack = discovery_logic::dual_stack_openhome;
  corvane::renderer::set_transport_type(
      record, dual_stack::select_dual_stack_transport(has_avtransport, !openhome_url.empty(), profile, d.friendly_name));
  if (!openhome_url.empty()) {
    CORVANE_LOG_INFO(kDescriptionFetchTarget, "OpenHome Playlist service found for {} at {} (has_avt={})", logged_name, openhome_url,
                     has_avtransport);
    if (!has_avtransport || profile.has(DeviceFlag::is_linn) || profile.has(DeviceFlag::is_auralic)) {
      record.openhome_playlist_url = openhome_url;
    }
  }
  record.can_play = has_avtransport || !openhome_url.empty();

  oh_detect::apply_openhome_detection(record, openhome_services);
  oh_detect::log_oh_detect(record);
  return record;
}

Result<renderer::Renderer> fetch_renderer_description(const std::string& location,
                                                      const DescriptionFetchContext& context) {
  if (auto refused = check_before_request(location, context); !refused) return std::move(refused).error();

  HttpRequest request;
  request.url = location;
  request.total_timeout = description_request_timeout(context);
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
    return description_request_failed(location, answer.error().message, context);
  }
  if (!answer->is_success()) return description_status_refused(location, answer->status, context);

  auto checked = check_description(location, std::move(answer->body), context);
  if (!checked) return std::move(checked).error();

  // The three probes run side by side; the fetch waits for all of them and none can fail it.
  CapabilityAnswers answers;
  {
    std::jthread raat_probe([&] { answers.raat = run_raat_probe(*checked, context); });
    std::jthread sink_probe([&] { answers.sink_protocols = run_sink_probe(*checked, context); });
    answers.set_next = run_set_next_probe(*checked, context);
  }
  return assemble_renderer(*checked, std::move(answers));
}

std::optional<Result<renderer::Renderer>> fetch_renderer_description_within(const std::string& location,
                                                                           std::chrono::milliseconds limit,
                                                                           const DescriptionFetchContext& context) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto expired = [deadline] { return std::chrono::steady_clock::now() + kClientClockSlack >= deadline; };
  DescriptionFetchContext inner = context;
  inner.deadline = context.deadline ? std::min(*context.deadline, deadline) : deadline;
  inner.rejections = [expired, sink = context.rejections](std::string_view message, std::string_view at) {
    if (sink && !expired()) sink(message, at);
  };
  auto result = fetch_renderer_description(location, inner);
  if (expired()) return std::nullopt;
  return result;
}

}  // namespace corvane::upnp

#include "transport/transport_info_commands.hpp"

#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "playback/queued_setnext.hpp"
#include "logging/logging.hpp"
#include "playback/play_confirm_wait.hpp"
#include "playback/play_uri.hpp"
#include "playback/playback_diag.hpp"
#include "playback/transport.hpp"
#include "renderers/capabilities/renderer_playback_hints.hpp"
#include "model/renderer_profile.hpp"
#include "renderers/upnp/transport_queries.hpp"
#include "state/app_state_lock.hpp"
#include "transport/local_hold_pause.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_poll_gate.hpp"
#include "transport/transport_runtime.hpp"
#include "proxy/listener.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kTransportInfoCommandsTarget = "corvane_connector_core::commands";
constexpr std::string_view kGetTransportInfo = "get_transport_info";

std::string unescape_once(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const auto semicolon = text.find(';', i);
    const std::string_view entity =
        semicolon == std::string_view::npos ? std::string_view() : text.substr(i + 1, semicolon - i - 1);
    char replaced = 0;
    if (entity == "lt") replaced = '<';
    else if (entity == "gt") replaced = '>';
    else if (entity == "amp") replaced = '&';
    else if (entity == "quot") replaced = '"';
    else if (entity == "apos") replaced = '\'';
    if (replaced == 0) {
      out.push_back('&');
      continue;
    }
    out.push_back(replaced);
    i = semicolon;
  }
  return out;
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

}  // namespace

Result<std::string> get_transport_info(const local_hold_pause::LocalHolds& holds, const SharedState& state,
                                       std::string_view renderer_id,
                                       const play_wire::PlayWire& wire) {
  if (holds.is_active(renderer_id)) return std::string(local_hold_pause::kHeldPauseAnswer);
  std::string control_url;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto& renderers = (*locked)->renderers;
    const auto found = renderers.find(std::string(renderer_id));
    if (found == renderers.end()) {
      const std::string missing = fmt::format("Renderer {} not found", renderer_id);
      transport::runtime_of(*state).poll_gate.emit_poll_failed_once(kGetTransportInfo, renderer_id, missing);
      return fail(missing);
    }
    const auto& transport_type = found->second.transport_type;
    if (transport_poll_gate::is_local_native_renderer(renderer_id, transport_type) ||
        renderer_capabilities::renderer_playback_hints::renderer_skips_transport_info_poll(
            corvane::renderer::device_profile_of(found->second), transport_type)) {
      return std::string(kPlayingAnswer);
    }
    if (transport::runtime_of(*state).poll_gate.backed_off(kGetTransportInfo, renderer_id)) {
      return fail(fmt::format("transport state of {} unavailable: backing off after a failed poll", renderer_id));
    }
    control_url = found->second.control_url;
  }
  auto answer = wire.avtransport(control_url).get_transport_info();
  if (answer) {
    transport::runtime_of(*state).poll_gate.clear_backoff(kGetTransportInfo, renderer_id);
    return answer;
  }
  transport::runtime_of(*state).poll_gate.mark_backoff(kGetTransportInfo, renderer_id);
  transport::runtime_of(*state).poll_gate.emit_poll_failed_once(kGetTransportInfo, renderer_id, answer.error().message);
  return answer;
}

Status send_empty_set_next(const play_wire::PlayWire& wire, playback::PlayDiagnostics* listener,
                           const proxy::ProxyRuntime& proxy, const std::string& control_url, std::string_view name) {
  return play_confirm_wait::play_sequence_on(wire, listener, proxy).set_next_av_transport_uri(control_url, "", "", name);
}

Status clear_next_uri(playback::PlayDiagnostics* diagnostics, const SharedState& state, std::string_view renderer_id,
                      const play_wire::PlayWire& wire) {
  std::string control_url;
  std::string name;
  bool gapless = true;
  bool supports_set_next = false;
  {
    auto locked = state->lock();
    if (!locked) return locked.error();
    const auto found = (*locked)->renderers.find(std::string(renderer_id));
    if (found == (*locked)->renderers.end()) return fail(fmt::format("Renderer {} not found", renderer_id));
    control_url = found->second.control_url;
    name = found->second.name;
    gapless = found->second.gapless_enabled;
    supports_set_next = found->second.avt_supports_set_next;
  }
  if (control_url.empty()) return fail("No AVTransport URL for this renderer");
  if (!gapless) {
    CORVANE_LOG_INFO(kTransportInfoCommandsTarget, "[clear_next_uri] skipped \u2014 gapless disabled for {}", renderer_id);
    return {};
  }
  if (!supports_set_next) {
    CORVANE_LOG_INFO(kTransportInfoCommandsTarget, "[clear_next_uri] skipped \u2014 AVTransport SCPD has no SetNextAVTransportURI ({})", name);
    return {};
  }
  if (auto sent = send_empty_set_next(wire, diagnostics, proxy::runtime_of(*state), control_url, name); !sent) return sent;
  setnext_boundary::clear_queued_setnext(*state, renderer_id);
  return {};
}

Result<std::string> escaped_didl_metadata(std::string_view metadata) {
  if (metadata.empty()) return std::string();
  if (metadata.size() > kMaxMetadataBytes) {
    return fail(fmt::format("metadata is not well-formed DIDL-Lite: over {} bytes", kMaxMetadataBytes));
  }
  // The page may send the document as it is or escaped once for the SOAP body.
  std::string document = metadata.find('<') == std::string_view::npos ? unescape_once(metadata) : std::string(metadata);
  pugi::xml_document parsed;
  const auto result = parsed.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) return fail(fmt::format("metadata is not well-formed DIDL-Lite: {}", result.description()));
  const pugi::xml_node root = parsed.document_element();
  std::string_view root_name = root.name();
  if (const auto colon = root_name.find(':'); colon != std::string_view::npos) root_name.remove_prefix(colon + 1);
  if (root_name != "DIDL-Lite") return fail("metadata is not well-formed DIDL-Lite: the root is not DIDL-Lite");
  StringWriter writer;
  root.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
  return transport::xml_escape(writer.text);
}

Status set_uri(const SharedState& state, std::string_view renderer_id, std::string_view uri, std::string_view metadata,
               const play_wire::PlayWire& wire) {
  auto control_url = get_avt_url(state, renderer_id);
  if (!control_url) return std::move(control_url).error();
  auto admitted = admitted_stream_url(state, uri);
  if (!admitted) return std::move(admitted).error();
  auto escaped = escaped_didl_metadata(metadata);
  if (!escaped) return std::move(escaped).error();
  auto sent = wire.avtransport(*control_url).set_av_transport_uri(*admitted, *escaped);
  if (!sent) return std::move(sent).error();
  return {};
}

}  // namespace corvane::commands

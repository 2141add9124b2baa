#include "renderers/raat/sood_announce_listener.hpp"

#include <array>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/asio_runtime.hpp"
#include "discovery/discovery_cycle.hpp"
#include "discovery/discovery_listener.hpp"
#include "discovery/discovery_rules.hpp"
#include "discovery/ssdp_sockets_asio.hpp"
#include "logging/log_sanitizer.hpp"
#include "logging/logging.hpp"
#include "registry/discovery_zone.hpp"
#include "registry/renderer_list.hpp"
#include "registry/renderer_registry.hpp"
#include "registry/raat_code_signing.hpp"
#include "renderers/raat/sood_datagram.hpp"
#include "renderers/raat/sood_subnet_scan.hpp"
#include "state/app_state_lock.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong delete once one
// coroutine is inlined into another.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSoodAnnounceListenerTarget = "corvane_connector_core::upnp";

// When each sender last got the new-device road; bounded.
class SenderLimiter {
 public:
  bool admit(const std::string& sender, Clock::time_point now) {
    if (const auto found = last_.find(sender); found != last_.end()) {
      if (now - found->second < kSoodNewDeviceInterval) return false;
      found->second = now;
      return true;
    }
    if (last_.size() >= kSoodSenderMemory) {
      std::erase_if(last_, [now](const auto& entry) { return now - entry.second >= kSoodNewDeviceInterval; });
      if (last_.size() >= kSoodSenderMemory) return false;
    }
    last_.emplace(sender, now);
    return true;
  }

 private:
  std::unordered_map<std::string, Clock::time_point> last_;
};

enum class Known { Handled, New, Poisoned };

Known handle_known_device(const DiscoveryContext& context, const SoodDeviceInfo& device) {
  bool emit = false;
  {
    auto locked = context.state->lock();
    if (!locked) return Known::Poisoned;
    auto& renderers = locked.value()->renderers;
    bool any = false;
    for (auto& [id, r] : renderers) {
      if (r.ip != device.ip) continue;
      any = true;
      if (device.raat_port != 0 && !r.raat_port) {
        CORVANE_LOG_INFO(kSoodAnnounceListenerTarget, "[SOOD-announce-backfill] merged raat_port for {} (ip={}): None \u2192 {}",
                         log_sanitizer::escape_control_bytes(r.name), device.ip, device.raat_port);
        r.raat_port = device.raat_port;
        r.raat_probed = true;
        r.can_play = true;
        emit = true;
        break;
      }
    }
    if (!any) return Known::New;
  }
  if (emit) emit_renderer_list(context.emitter, context.state);
  return Known::Handled;
}

void handle_new_device(const DiscoveryContext& context, SoodDeviceInfo device) {
  std::string fields;
  for (const auto& [name, value] : device.sood_fields) fields += fmt::format("{}={}; ", log_sanitizer::escape_control_bytes(name), log_sanitizer::escape_control_bytes(value));
  CORVANE_LOG_INFO(kSoodAnnounceListenerTarget, "SOOD announce: new device at {} (raat_port={}) \u2014 fields: {{{}}}", device.ip,
                   device.raat_port, fields);
  // An announcement without properties or a RAAT port is listed as a player that cannot play yet.
  const bool playable = !device.sood_fields.empty() && device.raat_port != 0;
  if (device.name.empty()) device.name = fmt::format("Network Player ({})", device.ip);
  const auto key = sood_renderer_id(device);
  std::optional<std::string> custom_name;
  {
    auto locked = context.state->lock();
    if (!locked) return;
    const auto& names = locked.value()->custom_names;
    if (const auto found = names.find(key); found != names.end()) custom_name = found->second;
  }
  const bool roon_ready =
      discovery_logic::sood_renderer_is_roon_ready(device.name, device.model, device.manufacturer, device.sood_fields);
  auto& signing = *raat_code_signing::records_of(*context.state);
  const auto candidate = discovery_logic::build_sood_renderer(signing, key, device.ip, device.name, device.model,
                                                              device.manufacturer,
                                                              playable ? std::optional(device.raat_port) : std::nullopt,
                                                              custom_name, roon_ready, playable, device.sood_fields);
  bool bluos_player = false;
  {
    auto locked = context.state->lock();
    if (!locked) return;
    auto& renderers = locked.value()->renderers;
    for (auto& [id, r] : renderers) {
      if (r.ip != device.ip || renderer::transport_kind_of(r) != renderer::TransportKind::bluesound) continue;
      if (!r.raat_port && playable) {
        CORVANE_LOG_INFO(kSoodAnnounceListenerTarget, "SOOD announce: backfilling raat_port={} on Bluesound '{}' at {}", device.raat_port,
                         log_sanitizer::escape_control_bytes(r.name), device.ip);
        r.raat_port = device.raat_port;
        r.raat_probed = true;
        r.is_roon_ready = r.is_roon_ready || roon_ready;
        raat_code_signing::apply_sood_identity(signing, r, device.sood_fields);
      }
      bluos_player = true;
      break;
    }
    if (!bluos_player && renderers.contains(key)) return;
  }
  if (bluos_player) {
    emit_renderer_list(context.emitter, context.state);
    return;
  }
  discovery_zone::dedup_and_rebind_zone(context.state, candidate);
  {
    auto locked = context.state->lock();
    if (!locked) return;
    auto& renderers = locked.value()->renderers;
    if (renderers.contains(key) || !renderer_registry::admits_renderer(renderers, key)) return;
    CORVANE_LOG_INFO(kSoodAnnounceListenerTarget, "SOOD announce: registered '{}' at {} (raat_port={})", log_sanitizer::escape_control_bytes(device.name), device.ip,
                     device.raat_port);
    renderers.emplace(key, candidate);
  }
  renderer_registry::after_renderer_inserted(context.state, key);
  emit_renderer_list(context.emitter, context.state);
  context.listener->start_sood_intelligence_probe(context, key);
  if (playable) context.listener->start_renderer_volume_monitor(context.emitter, context.state, candidate);
  context.listener->start_sood_upnp_upgrade(context, device.ip, key);
}

asio::awaitable<void> listen(DiscoveryContext context, std::shared_ptr<SoodSocket> socket) {
  std::array<std::uint8_t, 4096> buffer{};
  SenderLimiter limiter;
  SoodSenderPolicy policy;
  auto policy_taken = Clock::time_point{};
  for (;;) {
    udp::endpoint source;
    boost::system::error_code error;
    const auto size = co_await socket->socket.async_receive_from(asio::buffer(buffer), source,
                                                                 asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      CORVANE_LOG_WARN(kSoodAnnounceListenerTarget, "SOOD announce listener error: {} \u2014 restarting in 5s", error.message());
      co_await runtime::sleep_for(std::chrono::seconds(5));
      continue;
    }
    const auto sender = source.address().is_v4() ? source.address().to_v4().to_string() : std::string();
    // The machine's networks change rarely; look again at most once a minute.
    if (Clock::now() - policy_taken > std::chrono::minutes(1)) {
      policy = co_await runtime::spawn_blocking(*context.runtime, [] { return system_sood_sender_policy(); });
      policy_taken = Clock::now();
    }
    if (!policy.accepts(sender)) continue;
    auto device = sood_record_from_reply(std::span<const std::uint8_t>(buffer.data(), size), sender, "announce",
                                         SoodReplyLog::Announce);
    if (!device) continue;
    const auto known = handle_known_device(context, *device);
    if (known == Known::Poisoned) co_return;
    if (known == Known::Handled || !limiter.admit(sender, Clock::now())) continue;
    handle_new_device(context, std::move(*device));
  }
}

}  // namespace

void start_sood_announce_listener_task(const DiscoveryContext& context, std::shared_ptr<SoodSocket> socket) {
  runtime::spawn(*context.runtime, "sood-announce-listener",
                 [context, socket = std::move(socket)]() { return listen(context, socket); });
}

}  // namespace corvane::upnp

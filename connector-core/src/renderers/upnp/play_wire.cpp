#include "renderers/upnp/play_wire.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "upnp/soap/action.hpp"

namespace corvane::play_wire {

bool sleep_unless_cancelled(const Cancellation& cancellation, std::chrono::milliseconds delay) {
  if (!cancellation) {
    std::this_thread::sleep_for(delay);
    return true;
  }
  if (cancellation->is_cancelled()) return false;
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;  // guarded by mutex
  };
  auto wake = std::make_shared<Wake>();
  const auto id = cancellation->add_waker([wake] {
    {
      std::lock_guard lock(wake->mutex);
      wake->woken = true;
    }
    wake->changed.notify_all();
  });
  {
    std::unique_lock lock(wake->mutex);
    wake->changed.wait_for(lock, delay, [&] { return wake->woken; });
  }
  cancellation->remove_waker(id);
  return !cancellation->is_cancelled();
}

LinkedCancellation::LinkedCancellation(Cancellation parent)
    : parent_(std::move(parent)), token_(std::make_shared<CancellationToken>()) {
  if (parent_) waker_ = parent_->add_waker([token = token_] { token->cancel(); });
}

LinkedCancellation::~LinkedCancellation() {
  if (parent_) parent_->remove_waker(waker_);
}

PlayWire PlayWire::real(Cancellation cancellation) {
  PlayWire wire;
  if (cancellation) wire.cancellation = std::move(cancellation);
  wire.now = [] { return Clock::now(); };
  wire.sleep = [](std::chrono::milliseconds delay, const Cancellation& token) { return sleep_unless_cancelled(token, delay); };
  return wire;
}

PlayWire PlayWire::under(Cancellation other) const {
  PlayWire copy = *this;
  copy.cancellation = other ? std::move(other) : std::make_shared<CancellationToken>();
  return copy;
}

Result<std::string> PlayWire::action(const std::string& url, std::string_view service_type,
                                     std::string_view action_name, std::string_view argument_xml) const {
  if (cancelled()) return fail(std::string(kHttpCancelledText));
  if (!send) return soap::soap_action(url, service_type, action_name, argument_xml, cancellation);
  return send(url, service_type, action_name, argument_xml, cancellation);
}

Result<std::string> PlayWire::avt_action(const std::string& control_url, std::string_view action_name,
                                         std::string_view argument_xml) const {
  return action(control_url, soap::kAvTransportService, action_name, argument_xml);
}

upnp::AvTransportClient PlayWire::avtransport(const std::string& control_url) const {
  if (!send) return renderer_clients::avtransport_at(clients.get(), control_url, cancellation);
  return upnp::AvTransportClient([wire = *this, control_url](std::string_view action, std::string_view argument_xml) {
    return wire.avt_action(control_url, action, argument_xml);
  });
}

upnp::RenderingControlClient PlayWire::rendering_control(const std::string& control_url) const {
  if (!send) return renderer_clients::rendering_control_at(clients.get(), control_url, cancellation);
  return upnp::RenderingControlClient(
      [wire = *this, control_url](std::string_view action, std::string_view argument_xml) {
        return wire.action(control_url, soap::kRenderingControlService, action, argument_xml);
      });
}

upnp::OpenHomePlaylistClient PlayWire::openhome_playlist(const std::string& playlist_url) const {
  if (!send) return renderer_clients::openhome_playlist_at(clients.get(), playlist_url, cancellation);
  return upnp::OpenHomePlaylistClient(
      [wire = *this, playlist_url](std::string_view action, std::string_view argument_xml) {
        return wire.action(playlist_url, upnp::kOpenHomePlaylistServiceType, action, argument_xml);
      });
}

Result<std::string> PlayWire::transport_state(const std::string& control_url) const {
  auto body = avtransport(control_url).get_transport_info();
  if (!body) return std::move(body).error();
  return soap::transport_state_from_response(*body);
}

Result<soap::PositionInfo> PlayWire::position_info(const std::string& control_url) const {
  auto body = avtransport(control_url).get_position_info();
  if (!body) return std::move(body).error();
  return soap::position_info_from_response(*body);
}

bool PlayWire::pause(std::chrono::milliseconds delay) const { return sleep(delay, cancellation); }

std::uint64_t PlayWire::elapsed_ms_since(Clock::time_point start) const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

soap::PlaySequenceServices PlayWire::sequence_services() const {
  soap::PlaySequenceServices services;
  const PlayWire wire = *this;
  services.cancellation = cancellation;
  services.clients = clients;
  if (send) {
    services.send_action = [wire](const std::string& url, std::string_view action_name, std::string_view arguments) {
      return wire.avt_action(url, action_name, arguments);
    };
  }
  services.now = wire.now;
  services.sleep = [wire](std::chrono::milliseconds delay) { (void)wire.pause(delay); };
  return services;
}

PlayWire with_program_clients(PlayWire wire, const app_state_lock::AppStateLock& state) {
  if (!wire.clients) wire.clients = renderer_clients::renderer_clients_of(state);
  return wire;
}

}  // namespace corvane::play_wire

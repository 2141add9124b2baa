#pragma once
// What the transport tests share: a web view that records the events it is given, a state
// with renderers, a track advance that says yes to the engine owning the advance, and a virtual
// clock for the process-wide records of track ends, back-offs and listening evidence.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/app_state_lock.hpp"
#include "transport/transport_event_delivery.hpp"
#include "transport/transport_areas.hpp"
#include "transport/transport_tasks.hpp"
#include "playback/playback_areas.hpp"
#include "registry/registry_listener.hpp"

namespace corvane::transport_test {

struct DeliveredEvent {
  std::string name;
  nlohmann::json payload;
};

// A web view that records what it is given; `accepting` false plays a missing main window. A
// listener built with its `roads()` delivers its events here.
class RecordingWebview {
 public:
  explicit RecordingWebview(bool accepting = true) : roads_(std::make_shared<Roads>(accepting)) {}
  RecordingWebview(const RecordingWebview&) = delete;
  RecordingWebview& operator=(const RecordingWebview&) = delete;

  std::shared_ptr<transport_events::EventRoads> roads() const { return roads_; }
  // A transport side with `parts` whose events reach this web view.
  std::shared_ptr<transport::TransportAreas> transport() const { return transport(transport::TransportAreas::Parts{}); }
  std::shared_ptr<transport::TransportAreas> transport(transport::TransportAreas::Parts parts,
                                                       transport::TrackAdvanceBuilder advance = nullptr) const {
    return std::make_shared<transport::TransportAreas>(roads_, std::make_shared<transport_tasks::TaskRuntime>(),
                                                       std::move(parts), advance);
  }

  void set_accepting(bool accepting) { roads_->accepting.store(accepting); }
  std::vector<DeliveredEvent> events(std::string_view name = {}) const {
    std::lock_guard lock(roads_->mutex);
    std::vector<DeliveredEvent> found;
    for (const auto& event : roads_->list) {
      if (name.empty() || event.name == name) found.push_back(event);
    }
    return found;
  }

 private:
  struct Roads final : transport_events::NoEventRoads {
    explicit Roads(bool accepting_at_start) : accepting(accepting_at_start) {}
    bool deliver_to_webview(std::string_view name, const std::string& payload) override {
      if (!accepting.load()) return false;
      std::lock_guard lock(mutex);
      list.push_back({std::string(name), nlohmann::json::parse(payload)});
      return true;
    }
    std::atomic<bool> accepting;
    std::mutex mutex;
    std::vector<DeliveredEvent> list;  // guarded by mutex
  };
  std::shared_ptr<Roads> roads_;
};

// A monotonic clock the tests move by hand.
struct VirtualClock {
  static inline std::atomic<std::int64_t> offset_ms{0};
  static std::chrono::steady_clock::time_point now() {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1000) + std::chrono::milliseconds(offset_ms.load()));
  }
  static void advance(std::chrono::milliseconds by) { offset_ms += by.count(); }
};

inline std::shared_ptr<app_state_lock::AppStateLock> make_state(
    std::shared_ptr<transport::TransportAreas> transport = transport::transport_without_parts(),
    std::filesystem::path device_dir = state::data_directory()) {
  return std::make_shared<app_state_lock::AppStateLock>(state::AppStateInner{},
                                                        corvane::registry::registry_without_listeners(),
                                                        corvane::playback::playback_without_parts(),
                                                        std::move(transport), std::move(device_dir));
}

inline renderer::Renderer upnp_renderer(std::string id, std::string name = "Living Room") {
  renderer::Renderer r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.ip = "192.168.1.40";
  r.manufacturer = "Acme";
  r.model = "Streamer";
  r.control_url = "http://192.168.1.40:49152/AVTransport/control";
  r.volume_url = "http://192.168.1.40:49152/RenderingControl/control";
  r.can_play = true;
  return r;
}

inline void put(app_state_lock::AppStateLock& state, const renderer::Renderer& r) {
  auto locked = state.lock();
  locked.value()->renderers.insert_or_assign(r.id, r);
}

inline renderer::Renderer record_of(app_state_lock::AppStateLock& state, const std::string& id) {
  auto locked = state.lock();
  return locked.value()->renderers.at(id);
}

// A track-end gate whose engine owns every track end while `owns` (the tests of the track-end
// gate need it to), with start-grace facts `grace`; hand it as both parts.
class EngineOwnedAdvance final : public transport::TrackEndGate, public transport::StartGrace {
 public:
  bool engine_advance_may_proceed(std::string_view, std::string_view) override { return owns; }
  void cancel_plain_advance_confirm(std::string_view) override {}
  void observe_play_transition(std::string_view) override {}
  bool is_stale_previous_duration_sample(std::string_view, std::uint64_t) override { return false; }
  void note_start_grace_sample(std::string_view, std::uint64_t, std::uint64_t, std::string_view) override {}
  void reset_start_grace(std::string_view) override {}
  transport_events::StartGraceSnapshot start_grace_snapshot(std::string_view) override { return grace; }
  bool start_grace_uri_changed(std::string_view) override { return false; }

  // The parts of a transport side this gate answers.
  static transport::TransportAreas::Parts parts_of(const std::shared_ptr<EngineOwnedAdvance>& advance) {
    transport::TransportAreas::Parts parts;
    parts.advance.gate = advance;
    parts.advance.start_grace = advance;
    return parts;
  }

  bool owns = true;
  transport_events::StartGraceSnapshot grace;
};

// A transport side whose events reach `roads`, with an EngineOwnedAdvance as its track-end gate
// and start grace.
class EngineOwnedTransport : public transport::TransportAreas {
 public:
  explicit EngineOwnedTransport(std::shared_ptr<transport_events::EventRoads> roads,
                                std::shared_ptr<EngineOwnedAdvance> gate = std::make_shared<EngineOwnedAdvance>())
      : TransportAreas(std::move(roads), std::make_shared<transport_tasks::TaskRuntime>(),
                       EngineOwnedAdvance::parts_of(gate)),
        gate_(std::move(gate)) {}

  EngineOwnedAdvance& gate() { return *gate_; }

 private:
  const std::shared_ptr<EngineOwnedAdvance> gate_;
};

}  // namespace corvane::transport_test

// BluOS players: their HTTP API on port kBluOsPort, reached through the program's BluOS client.

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "renderers/bluos/bluos_control.hpp"
#include "renderers/bluos/bluos_text.hpp"
#include "renderers/renderer_driver.hpp"

namespace corvane::renderer_driver {
namespace {

constexpr std::string_view kBluosDriverTarget = "corvane_connector_core::commands";
constexpr std::chrono::seconds kBluosStatusLimit{3};

// The program's BluOS client, or the "not available yet" answer of a program without one.
Result<bluesound::BluosControl*> bluos_players_of(const DriverCall& call) {
  if (call.bluos) return call.bluos;
  return fail(std::string(bluesound::kBluosControlUnavailable));
}

class BluosVolume final : public VolumeDriver {
 public:
  std::optional<std::string> set_refusal(const renderer::Renderer&) const override { return std::nullopt; }

  Result<std::uint8_t> get_volume(const VolumeCall& call) const override {
    auto status = call.bluos ? call.bluos->bluos_status_volume(call.renderer.ip, kBluosStatusLimit)
                             : Result<std::optional<std::uint8_t>>(fail(std::string(bluesound::kBluosControlUnavailable)));
    if (!status) return std::move(status).error();
    if (!*status) return fail(fmt::format("No <volume> tag in /Status for {}", call.renderer.ip));
    return **status;
  }

  Status set_volume(const VolumeCall& call, std::uint8_t volume) const override {
    CORVANE_LOG_INFO(kBluosDriverTarget, "set_volume: Bluesound path \u2192 {} vol={}", call.renderer.ip, volume);
    if (!call.bluos) return fail(std::string(bluesound::kBluosControlUnavailable));
    return call.bluos->bluos_set_volume(call.renderer.ip, volume);
  }
};

const BluosVolume kBluosVolume;

class BluosDriver final : public RendererDriver {
 public:
  std::string_view name() const override { return "BluOS"; }

  Status stop(const DriverCall& call) const override {
    const auto bluos = bluos_players_of(call);
    if (!bluos) return bluos.error();
    return (*bluos)->bluos_stop(call.renderer.ip);
  }

  Status pause(const DriverCall& call) const override {
    CORVANE_LOG_INFO(kBluosDriverTarget, "pause: Bluesound '{}' \u2192 {}", call.renderer.name, call.renderer.ip);
    const std::string url = fmt::format("http://{}:{}/Pause", call.renderer.ip, bluesound::kBluOsPort);
    CORVANE_LOG_DEBUG(kBluosDriverTarget, "[Bluesound] Pause: {}", url);
    const auto bluos = bluos_players_of(call);
    if (!bluos) return bluos.error();
    return (*bluos)->bluos_http_get(url);
  }

  Status resume(const DriverCall& call) const override {
    CORVANE_LOG_INFO(kBluosDriverTarget, "play: Bluesound resume \u2192 {}", call.renderer.ip);
    const std::string url = fmt::format("http://{}:{}/Play", call.renderer.ip, bluesound::kBluOsPort);
    CORVANE_LOG_DEBUG(kBluosDriverTarget, "[Bluesound] Resume (Play no url): {}", url);
    const auto bluos = bluos_players_of(call);
    if (!bluos) return bluos.error();
    return (*bluos)->bluos_http_get(url);
  }

  Status seek(const DriverCall& call, std::uint32_t seconds) const override {
    CORVANE_LOG_INFO(kBluosDriverTarget, "[seek] Bluesound path \u2192 {} seek={}s", call.renderer.ip, seconds);
    const auto bluos = bluos_players_of(call);
    if (!bluos) return bluos.error();
    return (*bluos)->bluos_seek(call.renderer.ip, seconds);
  }

  Status plain_seek(const DriverCall& call, std::uint32_t seconds) const override {
    const auto bluos = bluos_players_of(call);
    if (!bluos) return bluos.error();
    return (*bluos)->bluos_seek(call.renderer.ip, seconds);
  }

  Status release_stop(const renderer::Renderer& renderer, const play_wire::PlayWire&,
                      const BluosStop& bluos_stop) const override {
    return bluos_stop(renderer.ip);
  }

  PlayRoad play_road() const override { return PlayRoad::bluos; }

  const VolumeDriver& volume() const override { return kBluosVolume; }
};

const BluosDriver kBluosDriver;

}  // namespace

const RendererDriver& bluos_driver() { return kBluosDriver; }

}  // namespace corvane::renderer_driver

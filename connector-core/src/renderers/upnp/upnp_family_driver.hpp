#pragma once
// The driver of the UPnP family: UPnP renderers, OpenHome renderers and RAAT faces each have
// their own, and today all three send the same requests: OpenHome Playlist actions when the
// record knows only a Playlist URL, AVTransport otherwise; for volume the KEF W2 native road,
// then RAAT, then RenderingControl.

#include <string_view>

#include "renderers/renderer_driver.hpp"

namespace corvane::renderer_driver {

class UpnpFamilyDriver final : public RendererDriver {
 public:
  explicit constexpr UpnpFamilyDriver(std::string_view name) : name_(name) {}

  std::string_view name() const override { return name_; }
  Status stop(const DriverCall& call) const override;
  Status pause(const DriverCall& call) const override;
  Status resume(const DriverCall& call) const override;
  Status seek(const DriverCall& call, std::uint32_t seconds) const override;
  PlayRoad play_road() const override { return PlayRoad::upnp_family; }
  const VolumeDriver& volume() const override;

 private:
  std::string_view name_;
};

}  // namespace corvane::renderer_driver

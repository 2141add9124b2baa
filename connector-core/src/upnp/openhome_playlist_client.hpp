#pragma once
// The Playlist service of an OpenHome renderer, one method per action. Unlike the UPnP
// services it has no instance argument: a renderer has one playlist.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "upnp/service_client.hpp"

namespace corvane::upnp {

inline constexpr std::string_view kOpenHomePlaylistServiceType = "urn:av-openhome-org:service:Playlist:1";

class OpenHomePlaylistClient {
 public:
  explicit OpenHomePlaylistClient(RunAction run_action) : run_action_(std::move(run_action)) {}
  // The service at `control_url`, its actions ended by `cancellation`.
  explicit OpenHomePlaylistClient(std::string control_url, std::shared_ptr<CancellationToken> cancellation = nullptr)
      : run_action_(ServiceEndpoint{std::move(control_url), kOpenHomePlaylistServiceType, std::move(cancellation)}) {}

  std::string_view control_url() const { return run_action_.control_url(); }
  // A renderer's own client at `control_url`, built to be kept: the copies its callers take
  // with under() build nothing.
  static OpenHomePlaylistClient kept_at(std::string control_url) {
    return OpenHomePlaylistClient(ServiceRoad::kept(ServiceEndpoint{std::move(control_url), kOpenHomePlaylistServiceType, nullptr}));
  }
  // This client, its actions ended by `cancellation` instead.
  OpenHomePlaylistClient under(std::shared_ptr<CancellationToken> cancellation) const {
    return OpenHomePlaylistClient(run_action_.under(std::move(cancellation)));
  }

  Result<std::string> delete_all() const;
  // Inserts after `after_id` (0: the head). The URI and the metadata are escaped here, once;
  // the answer carries the new track's NewId.
  Result<std::string> insert(std::uint32_t after_id, std::string_view uri, std::string_view metadata) const;
  Result<std::string> seek_id(std::uint32_t track_id) const;
  Result<std::string> seek_second_absolute(std::uint32_t seconds) const;
  Result<std::string> play() const;
  Result<std::string> pause() const;
  Result<std::string> stop() const;

 private:
  explicit OpenHomePlaylistClient(ServiceRoad road) : run_action_(std::move(road)) {}

  ServiceRoad run_action_;
};

}  // namespace corvane::upnp

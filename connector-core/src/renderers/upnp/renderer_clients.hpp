#pragma once
// The typed service clients of each renderer the program drives over UPnP: each built once,
// when the renderer's URL for that service is first known (its AVTransport control URL, its
// RenderingControl URL, its OpenHome Playlist URL), and built afresh when that URL changes (the
// renderer moved port or re-announced). The program's state holds the one table. A caller
// takes a renderer's client under the token of its own call, so a cancelled call sends nothing
// while the client stays for the next one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "upnp/avtransport_client.hpp"
#include "upnp/openhome_playlist_client.hpp"
#include "upnp/rendering_control_client.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::renderer {
struct Renderer;
}

namespace corvane::renderer_clients {

// One renderer's client of one of its services, at the URL it was built for.
template <class Client>
struct RendererClient {
  std::string renderer_id;
  Client client;

  static RendererClient built_at(std::string renderer_id, std::string url) {
    return {std::move(renderer_id), Client::kept_at(std::move(url))};
  }
  std::string_view url() const { return client.control_url(); }
};
using AvTransportOf = RendererClient<upnp::AvTransportClient>;
using RenderingControlOf = RendererClient<upnp::RenderingControlClient>;
using OpenHomePlaylistOf = RendererClient<upnp::OpenHomePlaylistClient>;

// The clients of one service, a renderer's at a time. Its users hold the table's mutex.
template <class Kept>
class KeptByRenderer {
 public:
  std::shared_ptr<const Kept> of_renderer(const std::string& renderer_id, const std::string& url,
                                          std::size_t max_renderers);
  std::shared_ptr<const Kept> at_url(std::string_view url) const;

 private:
  struct Entry {
    std::shared_ptr<const Kept> kept;
    std::uint64_t built = 0;
  };

  void forget_first_built();
  void forget_url_of(const std::shared_ptr<const Kept>& kept);

  std::unordered_map<std::string, Entry> by_renderer_;
  // Looked up by a view: the polls find their client without building a key.
  struct UrlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view url) const { return std::hash<std::string_view>{}(url); }
  };
  // Each renderer's current URL for the service to its client.
  std::unordered_map<std::string, std::shared_ptr<const Kept>, UrlHash, std::equal_to<>> by_url_;
  std::uint64_t builds_ = 0;
};

class RendererClientsTable {
 public:
  // Renderers that keep a service's client at once; past it, the one whose client of that
  // service was built first loses it (it is built again when the renderer is next driven).
  static constexpr std::size_t kMaxRenderers = 256;

  // The renderer's AVTransport client at `control_url`: the one built before while the URL is
  // the same, else a new one, which replaces it.
  std::shared_ptr<const AvTransportOf> of_renderer(const std::string& renderer_id, const std::string& control_url);
  // The AVTransport client of the renderer last driven at `control_url`; nothing when none is
  // known there.
  std::shared_ptr<const AvTransportOf> at_control_url(std::string_view control_url) const;

  // The same for the renderer's RenderingControl at its volume URL and its OpenHome Playlist.
  std::shared_ptr<const RenderingControlOf> rendering_control_of(const std::string& renderer_id,
                                                                 const std::string& volume_url);
  std::shared_ptr<const RenderingControlOf> rendering_control_at(std::string_view volume_url) const;
  std::shared_ptr<const OpenHomePlaylistOf> openhome_playlist_of(const std::string& renderer_id,
                                                                 const std::string& playlist_url);
  std::shared_ptr<const OpenHomePlaylistOf> openhome_playlist_at(std::string_view playlist_url) const;

  // The RenderingControl and OpenHome Playlist clients of the URLs `record` holds (those it
  // has), built where they are not yet built for them.
  void keep_services_of(const renderer::Renderer& record);

 private:
  mutable std::mutex mutex_;
  KeptByRenderer<AvTransportOf> avtransport_;          // guarded by mutex_
  KeptByRenderer<RenderingControlOf> rendering_control_;  // guarded by mutex_
  KeptByRenderer<OpenHomePlaylistOf> openhome_playlist_;  // guarded by mutex_
};

// The AVTransport at `control_url`, its actions ended by `cancellation`: the client of the
// renderer `clients` knows there, else (no table, no renderer known there) one built for the call.
upnp::AvTransportClient avtransport_at(const RendererClientsTable* clients, const std::string& control_url,
                                       std::shared_ptr<CancellationToken> cancellation);
// The same for the RenderingControl at `volume_url` and the OpenHome Playlist at `playlist_url`.
upnp::RenderingControlClient rendering_control_at(const RendererClientsTable* clients, const std::string& volume_url,
                                                  std::shared_ptr<CancellationToken> cancellation);
upnp::OpenHomePlaylistClient openhome_playlist_at(const RendererClientsTable* clients, const std::string& playlist_url,
                                                  std::shared_ptr<CancellationToken> cancellation);

// The table of the program that built `state`; it lives as long as the state.
std::shared_ptr<RendererClientsTable> renderer_clients_of(const app_state_lock::AppStateLock& state);

}  // namespace corvane::renderer_clients

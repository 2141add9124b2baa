#pragma once
// The typed service clients of each renderer the program drives over UPnP: built once, when the
// renderer's AVTransport control URL is first known, and built afresh when that URL changes
// (the renderer moved port or re-announced). The program's state holds the one table. A caller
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

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::renderer_clients {

// One renderer's clients, at the URL they were built for.
struct RendererClients {
  std::string renderer_id;
  upnp::AvTransportClient avtransport;
};

class RendererClientsTable {
 public:
  // Renderers that keep their clients at once; past it, the one whose clients were built first
  // loses them (they are built again when it is next driven).
  static constexpr std::size_t kMaxRenderers = 256;

  // The renderer's clients at `control_url`: the ones built before while the URL is the same,
  // else new ones, which replace them.
  std::shared_ptr<const RendererClients> of_renderer(const std::string& renderer_id, const std::string& control_url);
  // The clients of the renderer last driven at `control_url`; nothing when none is known there.
  std::shared_ptr<const RendererClients> at_control_url(std::string_view control_url) const;

 private:
  struct Entry {
    std::shared_ptr<const RendererClients> clients;
    std::uint64_t built = 0;
  };

  // Called with mutex_ held.
  void forget_first_built();

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> by_renderer_;  // guarded by mutex_
  // Looked up by a view: the polls find their client without building a key.
  struct UrlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view url) const { return std::hash<std::string_view>{}(url); }
  };
  // Each renderer's current AVTransport control URL to its clients; guarded by mutex_.
  std::unordered_map<std::string, std::shared_ptr<const RendererClients>, UrlHash, std::equal_to<>> by_control_url_;
  std::uint64_t builds_ = 0;  // guarded by mutex_
};

// The AVTransport at `control_url`, its actions ended by `cancellation`: the client of the
// renderer `clients` knows there, else (no table, no renderer known there) one built for the call.
upnp::AvTransportClient avtransport_at(const RendererClientsTable* clients, const std::string& control_url,
                                       std::shared_ptr<CancellationToken> cancellation);

// The table of the program that built `state`; it lives as long as the state.
std::shared_ptr<RendererClientsTable> renderer_clients_of(const app_state_lock::AppStateLock& state);

}  // namespace corvane::renderer_clients

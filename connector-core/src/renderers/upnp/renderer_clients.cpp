#include "renderers/upnp/renderer_clients.hpp"

#include <algorithm>

#include "model/renderer.hpp"
#include "state/app_state_lock.hpp"

namespace corvane::renderer_clients {
namespace {

struct ProgramRendererClients {
  const std::shared_ptr<RendererClientsTable> table = std::make_shared<RendererClientsTable>();
};

// The renderer's kept client under the call's token, else (none kept) one built for the call.
template <class Client>
Client under_or_built(const std::shared_ptr<const RendererClient<Client>>& known, const std::string& url,
                      std::shared_ptr<CancellationToken> cancellation) {
  if (known) return known->client.under(std::move(cancellation));
  return Client(url, std::move(cancellation));
}

}  // namespace

template <class Kept>
std::shared_ptr<const Kept> KeptByRenderer<Kept>::of_renderer(const std::string& renderer_id, const std::string& url,
                                                              std::size_t max_renderers) {
  auto found = by_renderer_.find(renderer_id);
  if (found != by_renderer_.end() && found->second.kept->url() == url) return found->second.kept;
  if (found != by_renderer_.end()) {
    forget_url_of(found->second.kept);
  } else if (by_renderer_.size() >= max_renderers) {
    forget_first_built();
  }
  auto kept = std::make_shared<const Kept>(Kept::built_at(renderer_id, url));
  by_renderer_[renderer_id] = Entry{kept, ++builds_};
  by_url_[url] = kept;
  return kept;
}

template <class Kept>
std::shared_ptr<const Kept> KeptByRenderer<Kept>::at_url(std::string_view url) const {
  const auto found = by_url_.find(url);
  if (found == by_url_.end()) return nullptr;
  return found->second;
}

template <class Kept>
void KeptByRenderer<Kept>::forget_first_built() {
  const auto first = std::min_element(by_renderer_.begin(), by_renderer_.end(),
                                      [](const auto& a, const auto& b) { return a.second.built < b.second.built; });
  if (first == by_renderer_.end()) return;
  forget_url_of(first->second.kept);
  by_renderer_.erase(first);
}

// Another renderer may have taken the URL over since: its client stays.
template <class Kept>
void KeptByRenderer<Kept>::forget_url_of(const std::shared_ptr<const Kept>& kept) {
  const auto at_url = by_url_.find(kept->url());
  if (at_url != by_url_.end() && at_url->second == kept) by_url_.erase(at_url);
}

template class KeptByRenderer<AvTransportOf>;
template class KeptByRenderer<RenderingControlOf>;
template class KeptByRenderer<OpenHomePlaylistOf>;

std::shared_ptr<const AvTransportOf> RendererClientsTable::of_renderer(const std::string& renderer_id,
                                                                         const std::string& control_url) {
  std::lock_guard lock(mutex_);
  return avtransport_.of_renderer(renderer_id, control_url, kMaxRenderers);
}

std::shared_ptr<const AvTransportOf> RendererClientsTable::at_control_url(std::string_view control_url) const {
  std::lock_guard lock(mutex_);
  return avtransport_.at_url(control_url);
}

std::shared_ptr<const RenderingControlOf> RendererClientsTable::rendering_control_of(const std::string& renderer_id,
                                                                                     const std::string& volume_url) {
  std::lock_guard lock(mutex_);
  return rendering_control_.of_renderer(renderer_id, volume_url, kMaxRenderers);
}

std::shared_ptr<const RenderingControlOf> RendererClientsTable::rendering_control_at(std::string_view volume_url) const {
  std::lock_guard lock(mutex_);
  return rendering_control_.at_url(volume_url);
}

std::shared_ptr<const OpenHomePlaylistOf> RendererClientsTable::openhome_playlist_of(const std::string& renderer_id,
                                                                                     const std::string& playlist_url) {
  std::lock_guard lock(mutex_);
  return openhome_playlist_.of_renderer(renderer_id, playlist_url, kMaxRenderers);
}

std::shared_ptr<const OpenHomePlaylistOf> RendererClientsTable::openhome_playlist_at(std::string_view playlist_url) const {
  std::lock_guard lock(mutex_);
  return openhome_playlist_.at_url(playlist_url);
}

void RendererClientsTable::keep_services_of(const renderer::Renderer& record) {
  std::lock_guard lock(mutex_);
  if (!record.volume_url.empty()) rendering_control_.of_renderer(record.id, record.volume_url, kMaxRenderers);
  if (!record.openhome_playlist_url.empty()) {
    openhome_playlist_.of_renderer(record.id, record.openhome_playlist_url, kMaxRenderers);
  }
}

upnp::AvTransportClient avtransport_at(const RendererClientsTable* clients, const std::string& control_url,
                                       std::shared_ptr<CancellationToken> cancellation) {
  return under_or_built(clients != nullptr ? clients->at_control_url(control_url) : nullptr, control_url,
                        std::move(cancellation));
}

upnp::RenderingControlClient rendering_control_at(const RendererClientsTable* clients, const std::string& volume_url,
                                                  std::shared_ptr<CancellationToken> cancellation) {
  return under_or_built(clients != nullptr ? clients->rendering_control_at(volume_url) : nullptr, volume_url,
                        std::move(cancellation));
}

upnp::OpenHomePlaylistClient openhome_playlist_at(const RendererClientsTable* clients, const std::string& playlist_url,
                                                  std::shared_ptr<CancellationToken> cancellation) {
  return under_or_built(clients != nullptr ? clients->openhome_playlist_at(playlist_url) : nullptr, playlist_url,
                        std::move(cancellation));
}

std::shared_ptr<RendererClientsTable> renderer_clients_of(const app_state_lock::AppStateLock& state) {
  return state.part<ProgramRendererClients>().table;
}

}  // namespace corvane::renderer_clients

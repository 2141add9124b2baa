#include "renderers/upnp/renderer_clients.hpp"

#include <algorithm>

#include "state/app_state_lock.hpp"

namespace corvane::renderer_clients {
namespace {

struct ProgramRendererClients {
  const std::shared_ptr<RendererClientsTable> table = std::make_shared<RendererClientsTable>();
};

}  // namespace

std::shared_ptr<const RendererClients> RendererClientsTable::of_renderer(const std::string& renderer_id,
                                                                         const std::string& control_url) {
  std::lock_guard lock(mutex_);
  auto found = by_renderer_.find(renderer_id);
  if (found != by_renderer_.end() && found->second.clients->avtransport.control_url() == control_url) {
    return found->second.clients;
  }
  if (found != by_renderer_.end()) {
    const auto old = by_control_url_.find(found->second.clients->avtransport.control_url());
    if (old != by_control_url_.end() && old->second == found->second.clients) by_control_url_.erase(old);
  } else if (by_renderer_.size() >= kMaxRenderers) {
    forget_first_built();
  }
  auto clients = std::make_shared<const RendererClients>(RendererClients{renderer_id, upnp::AvTransportClient::kept_at(control_url)});
  by_renderer_[renderer_id] = Entry{clients, ++builds_};
  by_control_url_[control_url] = clients;
  return clients;
}

std::shared_ptr<const RendererClients> RendererClientsTable::at_control_url(std::string_view control_url) const {
  std::lock_guard lock(mutex_);
  const auto found = by_control_url_.find(control_url);
  if (found == by_control_url_.end()) return nullptr;
  return found->second;
}

void RendererClientsTable::forget_first_built() {
  const auto first = std::min_element(by_renderer_.begin(), by_renderer_.end(),
                                      [](const auto& a, const auto& b) { return a.second.built < b.second.built; });
  if (first == by_renderer_.end()) return;
  const auto at_url = by_control_url_.find(first->second.clients->avtransport.control_url());
  if (at_url != by_control_url_.end() && at_url->second == first->second.clients) by_control_url_.erase(at_url);
  by_renderer_.erase(first);
}

upnp::AvTransportClient avtransport_at(const RendererClientsTable* clients, const std::string& control_url,
                                       std::shared_ptr<CancellationToken> cancellation) {
  if (clients != nullptr) {
    if (const auto known = clients->at_control_url(control_url)) return known->avtransport.under(std::move(cancellation));
  }
  return upnp::AvTransportClient(control_url, std::move(cancellation));
}

std::shared_ptr<RendererClientsTable> renderer_clients_of(const app_state_lock::AppStateLock& state) {
  return state.part<ProgramRendererClients>().table;
}

}  // namespace corvane::renderer_clients

#include "proxy/sessions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "proxy/port_state.hpp"
#include "proxy/proxy_log.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"

namespace corvane::proxy {

PoisonMutex<state::ProxySessionMap>::Guard lock_proxy_sessions(PoisonMutex<state::ProxySessionMap>& sessions) {
  auto guard = sessions.lock();
  if (guard.was_poisoned()) log_line(LogLevel::warn, "[Proxy] recovering poisoned mutex: proxy_sessions");
  return guard;
}

Result<std::string> register_local_file(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view path,
                                        std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                        proxy_session::StreamConsumer consumer,
                                        std::optional<std::uint8_t> network_delivery, bool /*gapless_prefetch*/) {
  using proxy_session::ProxySession;
  using proxy_session::StreamConsumer;
  const std::string session_id = random::uuid_v4_text();
  const bool is_network = consumer == StreamConsumer::Network;
  {
    auto map = lock_proxy_sessions(sessions);
    (*map)[session_id] = is_network ? ProxySession::network_local_file(path, renderer_ip, network_delivery)
                                    : ProxySession::local_file(path, StreamConsumer::Browser);
  }
  std::string host = "127.0.0.1";
  if (is_network) {
    auto chosen = local_ip_for_target(renderer_ip);
    if (!chosen) return std::move(chosen).error();
    host = std::move(*chosen);
  }
  const std::uint16_t port = proxy_port_for_urls(state_proxy_port);
  if (port == 0) return fail("Proxy not started — cannot register local file stream");
  const std::string url = sign_url(fmt::format("http://{}:{}/stream/{}", host, port, session_id), session_id);

  std::string content_type;
  bool is_dsd = false;
  {
    auto map = lock_proxy_sessions(sessions);
    if (const auto found = map->find(session_id); found != map->end()) {
      content_type = found->second.content_type.value_or("");
      is_dsd = found->second.is_dsd;
    }
  }
  if (content_type.empty()) content_type = proxy_session::content_type_for_audio_path(path);
  const std::string_view consumer_text = proxy_session::debug_text(consumer);
  if (log_enabled(LogLevel::info)) {
    log_line(LogLevel::info, fmt::format("[Proxy] registered local file session {} host={} consumer={} content_type={} is_dsd={}",
                                         session_id, host, consumer_text, content_type, is_dsd));
  }
  write_beacon("info", "playback", "local file proxy URL generated",
               {{"consumer", consumer_text},
                {"content_type", content_type},
                {"port", port},
                {"renderer_ip", renderer_ip},
                {"stream_host", host}});
  return url;
}

Result<std::string> register_stream(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view upstream_url,
                                     std::string_view renderer_ip, std::uint16_t state_proxy_port) {
  const std::string session_id = random::uuid_v4_text();
  {
    auto map = lock_proxy_sessions(sessions);
    (*map)[session_id] = proxy_session::ProxySession::https_network(upstream_url, renderer_ip);
  }
  auto host = local_ip_for_target(renderer_ip);
  if (!host) return std::move(host).error();
  const std::uint16_t port = proxy_port_for_urls(state_proxy_port);
  if (port == 0) return fail("Proxy not started — cannot register stream for network renderer");
  const std::string base = fmt::format("http://{}:{}/stream/{}", *host, port, session_id);
  const std::string url = sign_url(base, session_id);
  if (log_enabled(LogLevel::info)) {
    log_line(LogLevel::info, fmt::format("[Proxy] registered session {} → {}", session_id, base));
  }
  return url;
}

std::optional<bool> session_is_dsd(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view stream_url) {
  const auto session_id = session_id_from_stream_url(stream_url);
  if (!session_id) return std::nullopt;
  auto map = sessions.lock();
  if (map.was_poisoned()) return std::nullopt;
  const auto found = map->find(*session_id);
  if (found == map->end()) return std::nullopt;
  return found->second.is_dsd;
}

void ensure_session_renderer_ip(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view session_id,
                                std::string_view renderer_ip) {
  auto map = sessions.lock();
  if (map.was_poisoned()) return;
  const auto found = map->find(std::string(session_id));
  if (found != map->end() && !found->second.target_ip) found->second.target_ip = std::string(renderer_ip);
}

}  // namespace corvane::proxy

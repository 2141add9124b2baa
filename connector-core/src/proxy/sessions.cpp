#include "proxy/sessions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stop_token>
#include <vector>

#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/random.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/listener.hpp"
#include "proxy/port_state.hpp"
#include "proxy/shared_upstream_buffer.hpp"
#include "proxy/stream_host.hpp"
#include "proxy/tokens.hpp"
#include "proxy/upstream_target.hpp"

namespace corvane::proxy {

PoisonMutex<state::ProxySessionMap>::Guard lock_proxy_sessions(PoisonMutex<state::ProxySessionMap>& sessions) {
  auto guard = sessions.lock();
  if (guard.was_poisoned()) log_line(LogLevel::warn, "[Proxy] recovering poisoned mutex: proxy_sessions");
  return guard;
}

Result<std::string> register_local_file(LanAddress& lan_address, const BoundPort& bound, NetworkSessionWatches& watches,
                                        PoisonMutex<state::ProxySessionMap>& sessions, std::string_view path,
                                        std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                        proxy_session::StreamConsumer consumer,
                                        std::optional<proxy_session::RendererTranscode> transcode,
                                        bool gapless_prefetch, std::optional<std::uint32_t> dsd_pcm_rate) {
  using proxy_session::ProxySession;
  using proxy_session::StreamConsumer;
  const std::string session_id = random::uuid_v4_text();
  const bool is_network = consumer == StreamConsumer::Network;
  {
    auto map = lock_proxy_sessions(sessions);
    (*map)[session_id] = is_network ? ProxySession::network_local_file(path, renderer_ip, transcode, dsd_pcm_rate)
                                    : ProxySession::local_file(path, StreamConsumer::Browser);
  }
  std::string host = "127.0.0.1";
  if (is_network) {
    auto chosen = local_ip_for_target(lan_address, bound, renderer_ip);
    if (!chosen) return std::move(chosen).error();
    host = std::move(*chosen);
  }
  const std::uint16_t port = proxy_port_for_urls(bound, state_proxy_port);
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
  if (is_network) {
    if (const auto id = session_id_from_stream_url(url)) {
      register_network_session_watch(watches, *id, renderer_ip);
      if (is_dsd && !transcode) mark_session_carries_dsd_as_stored(watches, *id);
      if (transcode) mark_session_converted(watches, *id);
      if (gapless_prefetch) mark_gapless_prefetch_session(watches, *id);
    }
  }
  return url;
}

Result<std::string> register_stream(ProxyRuntime& runtime, FetchReportListener& report_listener,
                                     const SessionMapHandle& sessions, std::string_view upstream_url,
                                     std::string_view renderer_ip, std::uint16_t state_proxy_port,
                                     const std::optional<NetworkFetchReportContext>& report_context,
                                     std::optional<proxy_session::RendererTranscode> transcode) {
  using proxy_session::RendererTranscode;
  const std::string session_id = random::uuid_v4_text();
  auto session = proxy_session::ProxySession::https_network(upstream_url, renderer_ip);
  session.network_delivery = transcode;
  if (transcode == RendererTranscode::FlacToWavLpcm || transcode == RendererTranscode::AacToWavLpcm) {
    session.content_type = "audio/wav";
  }
  {
    auto map = lock_proxy_sessions(*sessions);
    (*map)[session_id] = std::move(session);
  }
  auto host = local_ip_for_target(*runtime.lan_address, *runtime.bound_port, renderer_ip);
  if (!host) return std::move(host).error();
  const std::uint16_t port = proxy_port_for_urls(*runtime.bound_port, state_proxy_port);
  if (port == 0) return fail("Proxy not started — cannot register stream for network renderer");
  const std::string base = fmt::format("http://{}:{}/stream/{}", *host, port, session_id);
  const std::string url = sign_url(base, session_id);
  if (log_enabled(LogLevel::info)) {
    log_line(LogLevel::info, fmt::format("[Proxy] registered session {} → {}", session_id, base));
  }
  if (const auto id = session_id_from_stream_url(url)) {
    if (report_context && report_context->gapless_prefetch) {
      mark_gapless_prefetch_session(*runtime.session_watches, *id);
      schedule_https_upstream_warm(runtime.session_tasks, sessions, *id, runtime.lan_address);
    }
    register_network_session_watch(*runtime.session_watches, *id, renderer_ip);
    if (transcode) mark_session_converted(*runtime.session_watches, *id);
    schedule_network_session_fetch_report(runtime.session_tasks, *runtime.session_watches, *runtime.lan_address,
                                          *runtime.bound_port, report_listener, *id, renderer_ip, report_context,
                                          stream_url_host(url));
  }
  return url;
}

std::string register_multizone_stream(LanAddress& lan_address, const BoundPort& bound,
                                      PoisonMutex<state::ProxySessionMap>& sessions, std::string_view upstream_url,
                                      std::string_view renderer_ip, std::uint16_t state_proxy_port) {
  const std::string session_id = random::uuid_v4_text();
  // The page groups on the stream of its last play, a URL of this proxy: fetching that as an
  // upstream would be a request to this computer, which the upstream check refuses. The group
  // plays that session's own source instead.
  std::string upstream(upstream_url);
  std::optional<std::string> own_file;
  std::optional<proxy_session::ProxySession> own_session;
  if (const auto own_id = signed_stream_session(upstream_url)) {
    auto map = lock_proxy_sessions(sessions);
    if (const auto found = map->find(*own_id); found != map->end()) own_session = found->second;
  }
  if (own_session) {
    own_file = own_session->file_path();
    if (!own_file) upstream = own_session->source;
  }
  {
    auto map = lock_proxy_sessions(sessions);
    if (own_file) {
      (*map)[session_id] = proxy_session::ProxySession::network_local_file(
          *own_file, renderer_ip, own_session->network_delivery, own_session->dsd_pcm_rate);
    } else {
      (*map)[session_id] = proxy_session::ProxySession::https_network(upstream, renderer_ip);
      replace_multizone_buffer(*map, session_id, std::make_shared<SharedUpstreamBuffer>(upstream));
    }
  }
  auto host = local_ip_for_target(lan_address, bound, renderer_ip);
  if (!host) {
    log_line(LogLevel::error, fmt::format("[Proxy] multizone session LAN IP failed: {}", host.error().message));
    return {};
  }
  const std::uint16_t port = proxy_port_for_urls(bound, state_proxy_port);
  const std::string url = sign_url(fmt::format("http://{}:{}/stream/{}", *host, port, session_id), session_id);
  if (log_enabled(LogLevel::info)) {
    if (own_file) {
      log_line(LogLevel::info,
               fmt::format("[Proxy] registered multizone session {} on the local file of this proxy's own stream",
                           session_id));
    } else {
      log_line(LogLevel::info,
               fmt::format("[Proxy] registered multizone session {} (single upstream for all zones)", session_id));
    }
  }
  return url;
}

void end_multizone_streams(PoisonMutex<state::ProxySessionMap>& sessions, std::string_view why) {
  std::vector<SharedBufferHandle> ended;
  {
    auto map = lock_proxy_sessions(sessions);
    ended = take_multizone_buffers(*map);
  }
  for (const auto& buffer : ended) buffer->close(why);
}

std::optional<std::string> register_calibration_stream(LanAddress& lan_address, const BoundPort& bound,
                                                       PoisonMutex<state::ProxySessionMap>& sessions,
                                                       std::string_view path, std::string_view renderer_ip,
                                                       std::uint16_t state_proxy_port) {
  // Decided once per process: the bytes themselves are kept only to know the file was there.
  static const std::string calibration_bytes = [&] {
    auto bytes = fs::read_file(std::filesystem::path(std::string(path)));
    if (!bytes) {
      log_line(LogLevel::error,
               fmt::format("[Proxy] failed to read calibration file {}: {}", path, bytes.error().message));
      return std::string();
    }
    log_line(LogLevel::info, fmt::format("[Proxy] cached calibration audio: {} bytes from {}", bytes->size(), path));
    return std::move(*bytes);
  }();
  if (calibration_bytes.empty()) return std::nullopt;
  const std::string session_id = random::uuid_v4_text();
  {
    auto map = lock_proxy_sessions(sessions);
    (*map)[session_id] = proxy_session::ProxySession::local_file(path, proxy_session::StreamConsumer::Network);
  }
  auto host = local_ip_for_target(lan_address, bound, renderer_ip);
  if (!host) return std::nullopt;
  const std::uint16_t port = proxy_port_for_urls(bound, state_proxy_port);
  const std::string url = sign_url(fmt::format("http://{}:{}/stream/{}", *host, port, session_id), session_id);
  if (log_enabled(LogLevel::info)) log_line(LogLevel::info, fmt::format("[Proxy] registered calibration session {}", session_id));
  return url;
}

void schedule_https_upstream_warm(runtime::BackgroundTasks& tasks, const SessionMapHandle& sessions,
                                  std::string session_id, std::shared_ptr<const LanAddress> lan_address) {
  auto work = [weak = std::weak_ptr(sessions), session_id,
               judge = upstream_connection_judge(std::move(lan_address))](std::stop_token stop) {
    // Only an https source still without a final URL is warmed.
    std::string upstream;
    {
      const auto map_handle = weak.lock();
      if (!map_handle) return;
      auto map = map_handle->lock();
      if (map.was_poisoned()) return;
      const auto found = map->find(session_id);
      if (found == map->end() || !found->second.source.starts_with("https://") || found->second.cached_upstream_url) {
        return;
      }
      upstream = found->second.source;
    }
    HttpRequest request;
    request.url = std::move(upstream);
    request.headers.push_back(HttpHeader{"Range", "bytes=0-0"});
    request.max_redirects = 10;
    request.max_response_bytes = 64 * 1024;
    request.total_timeout = kUpstreamWarmLimit;
    request.cancellation = std::make_shared<CancellationToken>();
    request.judge_connection = judge;
    const std::stop_callback cancel_on_stop(stop, [token = request.cancellation] { token->cancel(); });
    auto answer = HttpClient().send(std::move(request));
    if (!answer) {
      log_line(LogLevel::warn,
               fmt::format("[Proxy] gapless session {} upstream warm fetch failed: {}", session_id, answer.error().message));
      return;
    }
    if (!answer->is_success()) {
      log_line(LogLevel::warn, fmt::format("[Proxy] gapless session {} upstream warm HTTP {}", session_id, answer->status));
      return;
    }
    // The renderer's own requests go straight to where the redirects led.
    const auto map_handle = weak.lock();
    if (!map_handle) return;
    auto map = map_handle->lock();
    if (map.was_poisoned()) return;
    const auto found = map->find(session_id);
    if (found == map->end()) return;
    found->second.cached_upstream_url = answer->effective_url.empty() ? found->second.source : answer->effective_url;
    log_line(LogLevel::info, fmt::format("[Proxy] gapless session {} upstream warmed (CDN cached for prefetch)", session_id));
  };
  if (auto started = tasks.spawn("upstream-warm", std::move(work)); !started) {
    log_line(LogLevel::warn, fmt::format("[Proxy] gapless session {} upstream warm not started: {}", session_id,
                                         started.error().message));
  }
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

void ensure_session_renderer_ip(NetworkSessionWatches& watches, PoisonMutex<state::ProxySessionMap>& sessions,
                                std::string_view session_id,
                                std::string_view renderer_ip) {
  {
    auto map = sessions.lock();
    if (!map.was_poisoned()) {
      const auto found = map->find(std::string(session_id));
      if (found != map->end() && !found->second.target_ip) found->second.target_ip = std::string(renderer_ip);
    }
  }
  register_network_session_watch(watches, session_id, renderer_ip);
}

}  // namespace corvane::proxy

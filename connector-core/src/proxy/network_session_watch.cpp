#include "proxy/network_session_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <condition_variable>

#include "common/poison_mutex.hpp"
#include "logging/proxy_log.hpp"
#include "proxy/fetch_failure_report.hpp"
#include "proxy/port_state.hpp"
#include "proxy/tokens.hpp"

namespace corvane::proxy {
namespace {

constexpr auto kWatchLifetime = std::chrono::seconds(3600);
// A group's stream reaches each of its renderers; beyond this many the rest go unnoted.
constexpr std::size_t kDataPeersKept = 16;

std::string_view without_mapped_prefix(std::string_view address) {
  return address.starts_with("::ffff:") ? address.substr(7) : address;
}

struct NetworkSessionWatch {
  std::string expected_renderer_ip;
  std::optional<std::string> fetch_from_ip;
  time::SteadyTime registered_at;
  bool fetched = false;
  bool device_reached_us = false;
  bool carries_dsd_as_stored = false;
  bool converted = false;
  // When the stream's data first reached each peer, in the order they came.
  std::vector<std::pair<std::string, time::SteadyTime>> first_data;
  // The report that may end this watch: the one scheduled last.
  std::uint64_t report_token = 0;
};

template <typename T>
struct NamedTable {
  const char* name;
  PoisonMutex<T> mutex;

  typename PoisonMutex<T>::Guard lock() {
    auto guard = mutex.lock();
    if (guard.was_poisoned()) log_line(LogLevel::warn, fmt::format("[Proxy] recovering poisoned mutex: {}", name));
    return guard;
  }
};

using WatchMap = std::map<std::string, NetworkSessionWatch, std::less<>>;
using DeliveryMap = std::map<std::string, GaplessPrefetchDelivery, std::less<>>;
using SessionSet = std::set<std::string, std::less<>>;

// Session ids in the order their failures were noted, oldest first, beside what failed.
struct SessionFailures {
  std::map<std::string, std::string, std::less<>> what;
  std::deque<std::string> order;
};

// Per session: fetches of the origin still waiting for its answer, and the latest outcome.
struct OriginFetchRecord {
  std::uint32_t pending = 0;
  std::optional<OriginFetch> outcome;
};
struct OriginFetches {
  std::map<std::string, OriginFetchRecord, std::less<>> by_session;
  std::deque<std::string> order;  // oldest first
};

void forget_session_failure(SessionFailures& failures, std::string_view session_id) {
  const auto found = failures.what.find(session_id);
  if (found == failures.what.end()) return;
  failures.what.erase(found);
  std::erase(failures.order, session_id);
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// False when a stop was asked for before the time was up.
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

struct NetworkSessionWatches::Tables {
  NamedTable<WatchMap> watches{"NETWORK_SESSION_WATCH", {}};
  NamedTable<DeliveryMap> deliveries{"GAPLESS_PREFETCH_DELIVERY", {}};
  NamedTable<SessionSet> transcode_failed{"NETWORK_SESSION_TRANSCODE_FAILED", {}};
  NamedTable<SessionFailures> failures{"NETWORK_SESSION_FAILURES", {}};
  NamedTable<OriginFetches> origin_fetches{"NETWORK_SESSION_ORIGIN_FETCHES", {}};
  // Numbers the fetch reports' holds on the watches.
  std::atomic<std::uint64_t> report_tokens{0};
};

NetworkSessionWatches::NetworkSessionWatches() : tables_(std::make_unique<Tables>()) {}
NetworkSessionWatches::~NetworkSessionWatches() = default;

namespace {

// Holds the report's token on the watch; gives 0 when the session is not watched.
std::uint64_t take_report_token(NetworkSessionWatches& watches, std::string_view session_id) {
  const auto token = ++watches.tables().report_tokens;
  auto table = watches.tables().watches.lock();
  if (const auto found = table->find(session_id); found != table->end()) found->second.report_token = token;
  return token;
}

// Ends the watch unless a later report holds it.
void clear_watch_for_report(NetworkSessionWatches& watches, std::string_view session_id, std::uint64_t token) {
  auto table = watches.tables().watches.lock();
  const auto found = table->find(session_id);
  if (found == table->end()) return;
  if (found->second.report_token != 0 && found->second.report_token != token) return;
  table->erase(found);
}

}  // namespace

void FetchReportListener::report_fetch_failed(const ProxyFetchFailure& failure) {
  emit_proxy_fetch_failed(*this, failure);
}

std::vector<StreamHostCandidate> FetchReportListener::collect_candidates(LanAddress& lan_address,
                                                                         std::string_view renderer_ip) {
  return collect_stream_host_candidates(lan_address, renderer_ip);
}

bool FetchReportListener::self_probe(std::string_view host, std::uint16_t port) {
  return self_probe_proxy_sync(host, port);
}

std::vector<network_reachability::AdapterIp> FetchReportListener::list_adapters() {
  return network_reachability::list_adapter_ips();
}

void register_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id, std::string_view renderer_ip,
                                    const time::Clock& clock) {
  auto table = watches.tables().watches.lock();
  const auto now = clock.now_steady();
  std::erase_if(*table, [&](const auto& entry) { return now - entry.second.registered_at >= kWatchLifetime; });
  NetworkSessionWatch watch;
  if (const auto found = table->find(session_id); found != table->end()) {
    watch.fetch_from_ip = found->second.fetch_from_ip;
    watch.fetched = found->second.fetched;
    watch.device_reached_us = found->second.device_reached_us;
    watch.carries_dsd_as_stored = found->second.carries_dsd_as_stored;
    watch.converted = found->second.converted;
    watch.first_data = found->second.first_data;
    watch.report_token = found->second.report_token;
  }
  watch.expected_renderer_ip = std::string(renderer_ip);
  watch.registered_at = now;
  (*table)[std::string(session_id)] = std::move(watch);
}

void note_network_session_fetch(NetworkSessionWatches& watches, std::string_view session_id, std::string_view peer_ip,
                                const std::optional<std::string>& expected_renderer_ip) {
  auto table = watches.tables().watches.lock();
  const auto found = table->find(session_id);
  std::optional<std::string> expected = expected_renderer_ip;
  if (!expected && found != table->end()) expected = found->second.expected_renderer_ip;
  const bool ip_match = expected && (*expected == peer_ip || peer_ip == "::ffff:" + *expected);
  {
    auto failures = watches.tables().failures.lock();
    forget_session_failure(*failures, session_id);
  }
  if (found != table->end()) {
    found->second.fetched = true;
    found->second.fetch_from_ip = std::string(peer_ip);
    if (ip_match) {
      found->second.device_reached_us = true;
      auto deliveries = watches.tables().deliveries.lock();
      (*deliveries)[std::string(session_id)] = GaplessPrefetchDelivery::Delivered;
    }
  }
  write_beacon("info", "playback", "network renderer proxy fetch",
               {{"session_id", session_id},
                {"fetch_from_ip", peer_ip},
                {"expected_renderer_ip", optional_text(expected)},
                {"ip_match", ip_match},
                {"outcome", ip_match ? "device_fetched_from_us" : "fetch_from_unexpected_ip"}});
}

NetworkSessionReachability network_session_reachability(const NetworkSessionWatches& watches,
                                                        std::string_view session_id) {
  auto table = watches.tables().watches.lock();
  const auto found = table->find(session_id);
  if (found == table->end()) return {};
  return {found->second.device_reached_us, found->second.fetched, found->second.fetch_from_ip,
          found->second.carries_dsd_as_stored, found->second.converted, !found->second.first_data.empty()};
}

void note_network_session_data(NetworkSessionWatches& watches, std::string_view session_id, std::string_view peer_ip) {
  const auto now = std::chrono::steady_clock::now();
  auto table = watches.tables().watches.lock();
  const auto found = table->find(session_id);
  if (found == table->end()) return;
  auto& first = found->second.first_data;
  const std::string_view peer = without_mapped_prefix(peer_ip);
  if (first.size() < kDataPeersKept &&
      std::none_of(first.begin(), first.end(), [&](const auto& entry) { return entry.first == peer; })) {
    first.emplace_back(std::string(peer), now);
  }
}

std::optional<time::SteadyTime> first_data_to(const NetworkSessionWatches& watches, std::string_view session_id,
                                             std::string_view peer_ip) {
  auto table = watches.tables().watches.lock();
  const auto found = table->find(session_id);
  if (found == table->end()) return std::nullopt;
  const std::string_view peer = without_mapped_prefix(peer_ip);
  for (const auto& [address, at] : found->second.first_data) {
    if (address == peer) return at;
  }
  return std::nullopt;
}

void mark_session_carries_dsd_as_stored(NetworkSessionWatches& watches, std::string_view session_id) {
  auto table = watches.tables().watches.lock();
  if (const auto found = table->find(session_id); found != table->end()) found->second.carries_dsd_as_stored = true;
}

void mark_session_converted(NetworkSessionWatches& watches, std::string_view session_id) {
  auto table = watches.tables().watches.lock();
  if (const auto found = table->find(session_id); found != table->end()) found->second.converted = true;
}

void clear_network_session_watch(NetworkSessionWatches& watches, std::string_view session_id) {
  auto table = watches.tables().watches.lock();
  if (const auto found = table->find(session_id); found != table->end()) table->erase(found);
}

void mark_gapless_prefetch_session(NetworkSessionWatches& watches, std::string_view session_id) {
  auto deliveries = watches.tables().deliveries.lock();
  (*deliveries)[std::string(session_id)] = GaplessPrefetchDelivery::Pending;
}

std::optional<GaplessPrefetchDelivery> gapless_prefetch_delivery(const NetworkSessionWatches& watches,
                                                                 std::string_view session_id) {
  auto deliveries = watches.tables().deliveries.lock();
  const auto found = deliveries->find(session_id);
  if (found == deliveries->end()) return std::nullopt;
  return found->second;
}

bool gapless_prefetch_delivery_failed(const NetworkSessionWatches& watches, std::string_view stream_url) {
  const auto session_id = session_id_from_stream_url(stream_url);
  return session_id && gapless_prefetch_delivery(watches, *session_id) == GaplessPrefetchDelivery::NeverReached;
}

void record_gapless_prefetch_never_reached(NetworkSessionWatches& watches, std::string_view session_id,
                                          std::string_view renderer_name) {
  auto deliveries = watches.tables().deliveries.lock();
  (*deliveries)[std::string(session_id)] = GaplessPrefetchDelivery::NeverReached;
  const nlohmann::json record = {{"event", "gapless_prefetch_delivery"},
                                 {"session_id", session_id},
                                 {"renderer_name", renderer_name},
                                 {"outcome", "device_never_reached_us"}};
  log_line(LogLevel::info, fmt::format("[Proxy] gapless_prefetch_delivery {}", record.dump()));
  write_beacon("info", "playback", "gapless_prefetch_delivery", record);
}

void note_network_session_transcode_failed(NetworkSessionWatches& watches, std::string_view session_id) {
  {
    auto failed = watches.tables().transcode_failed.lock();
    failed->emplace(session_id);
  }
  note_network_session_failed(watches, session_id, "the network transcode failed");
}

void note_network_session_failed(NetworkSessionWatches& watches, std::string_view session_id, std::string_view what) {
  auto failures = watches.tables().failures.lock();
  forget_session_failure(*failures, session_id);
  if (failures->order.size() >= kSessionFailureCapacity) {
    failures->what.erase(failures->order.front());
    failures->order.pop_front();
  }
  failures->what.emplace(std::string(session_id), std::string(what));
  failures->order.emplace_back(session_id);
}

std::optional<std::string> network_session_failure_for_stream_url(const NetworkSessionWatches& watches,
                                                                  std::string_view stream_url) {
  const auto session_id = session_id_from_stream_url(stream_url);
  if (!session_id) return std::nullopt;
  auto failures = watches.tables().failures.lock();
  const auto found = failures->what.find(*session_id);
  if (found == failures->what.end()) return std::nullopt;
  return found->second;
}

void note_origin_fetch_started(NetworkSessionWatches& watches, std::string_view session_id) {
  auto fetches = watches.tables().origin_fetches.lock();
  auto found = fetches->by_session.find(session_id);
  if (found == fetches->by_session.end()) {
    if (fetches->order.size() >= kSessionFailureCapacity) {
      fetches->by_session.erase(fetches->order.front());
      fetches->order.pop_front();
    }
    found = fetches->by_session.emplace(std::string(session_id), OriginFetchRecord{}).first;
    fetches->order.emplace_back(session_id);
  }
  ++found->second.pending;
}

namespace {

void note_origin_outcome(NetworkSessionWatches& watches, std::string_view session_id, OriginFetch outcome) {
  auto fetches = watches.tables().origin_fetches.lock();
  const auto found = fetches->by_session.find(session_id);
  if (found == fetches->by_session.end()) return;
  if (found->second.pending > 0) --found->second.pending;
  found->second.outcome = std::move(outcome);
}

}  // namespace

void note_origin_fetch_answered(NetworkSessionWatches& watches, std::string_view session_id) {
  note_origin_outcome(watches, session_id, OriginFetch{OriginFetch::State::Answered, {}, false});
}

void note_origin_fetch_failed(NetworkSessionWatches& watches, std::string_view session_id, std::string_view failure,
                              bool refused_by_status) {
  note_origin_outcome(watches, session_id, OriginFetch{OriginFetch::State::Failed, std::string(failure), refused_by_status});
}

std::optional<OriginFetch> origin_fetch_of(const NetworkSessionWatches& watches, std::string_view session_id) {
  auto fetches = watches.tables().origin_fetches.lock();
  const auto found = fetches->by_session.find(session_id);
  if (found == fetches->by_session.end()) return std::nullopt;
  if (found->second.outcome) return found->second.outcome;
  return OriginFetch{};
}

bool network_session_transcode_failed_for_stream_url(const NetworkSessionWatches& watches,
                                                     std::string_view stream_url) {
  const auto session_id = session_id_from_stream_url(stream_url);
  if (!session_id) return false;
  auto failed = watches.tables().transcode_failed.lock();
  return failed->contains(*session_id);
}

NetworkFetchReportContext network_fetch_report_context_from_fields(
    const BoundPort& bound_port, std::string_view renderer_name, std::string_view renderer_ip,
    std::string_view manufacturer, std::string_view model, std::string_view transport_type,
    std::string_view renderer_id, std::string_view control_url, std::uint16_t port,
    const device_profile::DeviceProfile& profile) {
  std::uint16_t proxy_port = port;
  if (const auto bound = bound_port.get(); bound != 0) {
    if (port != 0 && port != bound) {
      log_line(LogLevel::warn,
               fmt::format("[Proxy] AppState proxy_port {} stale — using live bound port {}", port, bound));
    }
    proxy_port = bound;
  }
  return {std::string(renderer_name), std::string(renderer_ip),  std::string(manufacturer),
          std::string(model),         std::string(transport_type), std::string(renderer_id),
          std::string(control_url),   proxy_port,                  false,
          profile};
}

void log_proxy_fetch_suppressed(std::string_view reason, std::string_view session_id, std::string_view renderer_name,
                                std::uint64_t sustained_failure_threshold_secs, std::uint64_t debounce_window_secs,
                                const nlohmann::json& extra) {
  const nlohmann::json record = {{"event", "proxy_fetch_suppressed"},
                                 {"reason", reason},
                                 {"session_id", session_id},
                                 {"renderer_name", renderer_name},
                                 {"sustained_failure_threshold_secs", sustained_failure_threshold_secs},
                                 {"debounce_window_secs", debounce_window_secs},
                                 {"extra", extra}};
  log_line(LogLevel::info, fmt::format("[Proxy] proxy_fetch_suppressed {}", record.dump()));
  write_beacon("info", "playback", "proxy_fetch_suppressed", record);
}

void schedule_network_session_fetch_report(runtime::BackgroundTasks& tasks, NetworkSessionWatches& watches,
                                           LanAddress& lan_address, const BoundPort& bound_port,
                                           FetchReportListener& listener, std::string_view session_id,
                                           std::string_view expected_renderer_ip,
                                           std::optional<NetworkFetchReportContext> context,
                                           std::optional<std::string> stream_uri_host) {
  FetchReportTask task{std::string(session_id), std::string(expected_renderer_ip), std::move(context),
                       std::move(stream_uri_host), take_report_token(watches, session_id)};
  const std::uint64_t token = task.report_token;
  auto work = [&watches, &lan_address, &bound_port, &listener, task = std::move(task)](std::stop_token stop) mutable {
    run_network_session_fetch_report(watches, lan_address, bound_port, listener, std::move(task), {}, stop);
  };
  if (auto started = tasks.spawn("fetch-report", std::move(work)); !started) {
    log_line(LogLevel::warn,
             fmt::format("[Proxy] fetch report for session {} not started: {}", session_id, started.error().message));
    clear_watch_for_report(watches, session_id, token);
  }
}

void run_network_session_fetch_report(NetworkSessionWatches& watches, LanAddress& lan_address,
                                      const BoundPort& bound_port, FetchReportListener& listener, FetchReportTask task,
                                      const FetchReportTimings& timings, std::stop_token stop) {
  if (task.report_token == 0) task.report_token = take_report_token(watches, task.session_id);
  const bool deep_buffer = is_deep_buffer_renderer(listener, task.context);
  const std::uint64_t threshold_secs = deep_buffer ? 45 : 10;
  const std::string renderer_name = task.context ? task.context->renderer_name : std::string();
  const auto end = [&] { clear_watch_for_report(watches, task.session_id, task.report_token); };

  if (!wait_unless_stopped(stop, deep_buffer ? timings.deep_buffer_threshold : timings.standard_threshold)) {
    return end();
  }
  const auto first = network_session_reachability(watches, task.session_id);
  bool delivered = first.device_reached_us || first.fetched;
  if (!delivered) {
    if (!wait_unless_stopped(stop, timings.grace)) return end();
    const auto second = network_session_reachability(watches, task.session_id);
    if (second.device_reached_us || second.fetched) {
      log_proxy_fetch_suppressed("device_fetch_grace_recovered", task.session_id, renderer_name, threshold_secs, 0,
                                 {{"grace_secs", 4}});
      delivered = true;
      end();
    }
  }
  write_beacon("info", "playback", "network renderer proxy fetch check",
               {{"session_id", task.session_id},
                {"expected_renderer_ip", task.expected_renderer_ip},
                {"fetch_from_ip", optional_text(first.fetch_from_ip)},
                {"stream_uri_host", optional_text(task.stream_uri_host)},
                {"device_reached_us_latched", first.device_reached_us},
                {"outcome", delivered ? "device_fetched_from_us" : "device_never_reached_us"}});
  if (delivered || !task.context || !task.stream_uri_host) return end();
  const auto& context = *task.context;
  const std::string& advertised = *task.stream_uri_host;

  if (context.gapless_prefetch && !context.control_url.empty()) {
    const auto state = listener.transport_state(context.control_url);
    std::string upper = state ? *state : std::string();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!state || upper.find("PAUSED") != std::string::npos || upper == "NO_MEDIA_PRESENT" || upper == "STOPPED") {
      log_proxy_fetch_suppressed("gapless_prefetch_while_paused", task.session_id, renderer_name, threshold_secs,
                                 deep_buffer ? 5 : 0,
                                 {{"expected_renderer_ip", task.expected_renderer_ip},
                                  {"stream_uri_host", advertised},
                                  {"gapless_prefetch", true}});
      return end();
    }
  }
  if (advertised.empty() || renderer_name.empty()) return end();

  nlohmann::json candidates = nlohmann::json::array();
  bool any_ok = false;
  std::string advertised_probe = "fail";
  for (const auto& candidate : listener.collect_candidates(lan_address, task.expected_renderer_ip)) {
    const bool ok = listener.self_probe(candidate.address, context.proxy_port);
    candidates.push_back({{"ip", candidate.address}, {"source", candidate.source}, {"self_probe", ok ? "ok" : "fail"}});
    any_ok = any_ok || ok;
    if (ok && candidate.address == advertised) advertised_probe = "ok";
  }
  if (advertised_probe == "fail" && listener.self_probe(advertised, context.proxy_port)) advertised_probe = "ok";
  log_line(LogLevel::info,
           fmt::format("[Proxy] stream-host probe summary renderer={} advertised={} advertised_probe={} any_ok={} "
                       "candidates={}",
                       renderer_name, advertised, advertised_probe, any_ok, candidates.dump()));
  write_beacon("info", "playback", "stream host self-probe summary",
               {{"renderer_name", renderer_name},
                {"renderer_ip", task.expected_renderer_ip},
                {"advertised_host", advertised},
                {"advertised_probe", advertised_probe},
                {"candidates", candidates}});

  bool failure_pending = true;
  if (deep_buffer) {
    if (!wait_unless_stopped(stop, timings.debounce)) return end();
    const auto again = network_session_reachability(watches, task.session_id);
    if (again.device_reached_us || again.fetched) {
      log_proxy_fetch_suppressed("deep_buffer_debounce_recovered", task.session_id, renderer_name, 45, 5,
                                 {{"fetch_from_ip", optional_text(first.fetch_from_ip)}, {"advertised_host", advertised}});
      failure_pending = false;
    }
  }
  ProxyFetchFailure failure{
      renderer_name, task.expected_renderer_ip, advertised,      context.proxy_port, "fail", candidates,
      context,       task.session_id,           bound_port.get()};
  if (advertised_probe == "fail" && any_ok) {
    // This computer serves the stream on another address: the advertised one is wrong.
    listener.report_fetch_failed(failure);
  } else if (failure_pending) {
    if (context.gapless_prefetch) record_gapless_prefetch_never_reached(watches, task.session_id, renderer_name);
    failure.self_probe = advertised_probe;
    listener.report_fetch_failed(failure);
  }
  end();
}

}  // namespace corvane::proxy

#include "ui_bundle/release_manifest.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/background_tasks.hpp"
#include "common/time.hpp"
#include "lib/openssl/ed25519.hpp"
#include "logging/logging.hpp"
#include "service_control/build_info.hpp"

namespace corvane::release_manifest {
namespace {

constexpr std::string_view kTarget = "corvane_connector::release_manifest";
constexpr std::string_view kDefaultOrigin = "https://releases.corvane.app";

// Reads the members of one record, remembering the first fault.
class Record {
 public:
  Record(const nlohmann::json& value, std::string_view name) : value_(value), name_(name) {
    if (!value_.is_object()) fault_ = fmt::format("invalid type: {} is not an object", name_);
  }

  std::string required(std::string_view key) {
    const auto* member = find(key);
    if (!member) {
      note(fmt::format("missing field `{}` in {}", key, name_));
      return {};
    }
    if (!member->is_string()) {
      note(fmt::format("invalid type for `{}` in {}: expected a string", key, name_));
      return {};
    }
    return member->get<std::string>();
  }
  std::optional<std::string> optional(std::string_view key) {
    const auto* member = find(key);
    if (!member || member->is_null()) return std::nullopt;
    if (!member->is_string()) {
      note(fmt::format("invalid type for `{}` in {}: expected a string or null", key, name_));
      return std::nullopt;
    }
    return member->get<std::string>();
  }
  const nlohmann::json& object(std::string_view key) {
    static const nlohmann::json kNull;
    const auto* member = find(key);
    if (!member) {
      note(fmt::format("missing field `{}` in {}", key, name_));
      return kNull;
    }
    return *member;
  }
  void absorb(const Record& inner) {
    if (inner.fault_) note(*inner.fault_);
  }
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!value_.is_object()) return nullptr;
    const auto found = value_.find(key);
    return found == value_.end() ? nullptr : &*found;
  }
  void note(std::string text) {
    if (!fault_) fault_ = std::move(text);
  }

  const nlohmann::json& value_;
  std::string name_;
  std::optional<std::string> fault_;
};

std::string compact_sorted(const nlohmann::json& object) {
  // nlohmann::json keeps object keys sorted.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string now_text() { return time::rfc3339_utc_millis(std::chrono::system_clock::now()); }

}  // namespace

std::string error_text(const FetchError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, NotFound>) return "no current manifest for channel";
        if constexpr (std::is_same_v<E, Network>) return "network error: " + e.detail;
        if constexpr (std::is_same_v<E, Timeout>) {
          return fmt::format("request timed out after {}s", kFetchTimeLimit.count());
        }
        if constexpr (std::is_same_v<E, BadStatus>) return fmt::format("unexpected HTTP status: {}", e.status);
        if constexpr (std::is_same_v<E, Parse>) return "manifest parse error: " + e.detail;
      },
      error);
}

std::string_view error_kind(const FetchError& error) {
  static constexpr std::string_view kKinds[] = {"no_current_manifest", "network_error", "timeout", "bad_status",
                                                "parse_error"};
  return kKinds[error.index()];
}

Result<ReleaseManifest> parse_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::move(parsed).error();
  Record top(*parsed, "ReleaseManifest");
  ReleaseManifest manifest;
  manifest.version = top.required("version");
  manifest.channel = top.required("channel");
  manifest.status = top.required("status");
  manifest.description = top.optional("description");
  manifest.released_at = top.required("released_at");
  manifest.released_by = top.required("released_by");
  Record frontend(top.object("frontend"), "frontend");
  manifest.frontend = {frontend.required("bundle_hash"), frontend.required("pages_deployment_id"),
                       frontend.required("git_sha"), frontend.optional("tree_sha256")};
  Record ostravel(top.object("ostravel"), "ostravel");
  manifest.ostravel = {ostravel.required("worker_version_id"), ostravel.required("git_sha")};
  Record connector(top.object("connector"), "connector");
  manifest.connector = {connector.required("version"), connector.required("mac_arm64_url"),
                        connector.required("mac_intel_url"), connector.required("windows_url"),
                        connector.required("git_sha")};
  Record ios(top.object("ios"), "ios");
  manifest.ios = {ios.optional("frontend_url"), ios.optional("app_store_build")};
  for (const Record* inner : {&frontend, &ostravel, &connector, &ios}) top.absorb(*inner);
  if (top.fault()) return Error(*top.fault());
  return manifest;
}

std::string release_origin() {
  if (const char* origin = std::getenv("CORVANE_RELEASE_ORIGIN"); origin && *origin) return origin;
  return std::string(kDefaultOrigin);
}

std::string manifest_url(std::string_view origin, std::string_view channel) {
  return fmt::format("{}/current?channel={}", origin, channel);
}

namespace {

// One GET of the manifest; the start-up check reports every failure to send as Network.
enum class SendFailure { tell_timeouts_apart, always_network };
std::variant<HttpResponse, FetchError> fetch_manifest_response(const std::string& url, std::chrono::seconds limit,
                                                                SendFailure send_failure,
                                                                std::shared_ptr<CancellationToken> cancellation = nullptr) {
  const HttpClient client(HttpClient::Defaults{.total_timeout = limit});
  HttpRequest request;
  request.url = url;
  request.cancellation = std::move(cancellation);
  auto response = client.send(std::move(request));
  if (!response) {
    const std::string& text = response.error().message;
    if (send_failure == SendFailure::tell_timeouts_apart && text.find("timed out") != std::string::npos) {
      return Timeout{};
    }
    return Network{text};
  }
  if (response->status == 404) return NotFound{};
  if (!response->is_success()) return BadStatus{static_cast<std::uint16_t>(response->status)};
  return std::move(*response);
}

std::variant<ReleaseManifest, FetchError> fetch_manifest(std::string_view channel, std::chrono::seconds limit,
                                                         SendFailure send_failure,
                                                         std::shared_ptr<CancellationToken> cancellation = nullptr) {
  auto fetched =
      fetch_manifest_response(manifest_url(release_origin(), channel), limit, send_failure, std::move(cancellation));
  if (auto* error = std::get_if<FetchError>(&fetched)) return std::move(*error);
  const auto& response = std::get<HttpResponse>(fetched);
  auto manifest = parse_manifest(response.body);
  if (!manifest) return Parse{manifest.error().message};
  return std::move(*manifest);
}

void log_outcome(const std::variant<ReleaseManifest, FetchError>& fetched) {
  if (const auto* manifest = std::get_if<ReleaseManifest>(&fetched)) {
    log_version_comparison(*manifest);
  } else {
    log_fetch_failure(std::get<FetchError>(fetched));
  }
}

}  // namespace

std::variant<ReleaseManifest, FetchError> fetch_current_manifest(std::string_view channel) {
  return fetch_manifest(channel, kFetchTimeLimit, SendFailure::tell_timeouts_apart);
}

Result<ReleaseManifest> fetch_signed_current_manifest(std::string_view channel, std::string_view public_key) {
  const std::string url = manifest_url(release_origin(), channel);
  if (!url.starts_with("https://")) return Error("manifest " + url + ": only https manifests are trusted");
  auto fetched = fetch_manifest_response(url, kFetchTimeLimit, SendFailure::tell_timeouts_apart);
  if (const auto* error = std::get_if<FetchError>(&fetched)) return Error(error_text(*error));
  const auto& response = std::get<HttpResponse>(fetched);
  const auto header = response.header(kManifestSignatureHeader);
  if (!header) return Error("manifest " + url + ": unsigned manifest");
  const auto signature = base64::decode(ascii::trim(*header));
  if (!signature || !openssl::ed25519_verify(public_key, response.body, *signature)) {
    return Error("manifest " + url + ": manifest signature does not verify");
  }
  auto manifest = parse_manifest(response.body);
  if (!manifest) return Error(error_text(Parse{manifest.error().message}));
  return manifest;
}

std::string fetch_failure_message(const FetchError& error) {
  nlohmann::json line{{"connector_version", build_info::version()},
                      {"error_kind", error_kind(error)},
                      {"event", "release_manifest_check"},
                      {"success", false},
                      {"timestamp", now_text()}};
  if (const auto* network = std::get_if<Network>(&error)) line["error_detail"] = network->detail;
  if (const auto* parse = std::get_if<Parse>(&error)) line["error_detail"] = parse->detail;
  if (const auto* status = std::get_if<BadStatus>(&error)) line["http_status"] = status->status;
  return compact_sorted(line);
}

std::string version_comparison_message(const ReleaseManifest& manifest) {
  const std::string running(build_info::version());
  return compact_sorted({{"channel", manifest.channel},
                         {"connector_version", running},
                         {"event", "release_manifest_check"},
                         {"frontend_bundle_hash", manifest.frontend.bundle_hash},
                         {"manifest_connector_version", manifest.connector.version},
                         {"manifest_version", manifest.version},
                         {"matches", manifest.connector.version == running},
                         {"ostravel_worker_version_id", manifest.ostravel.worker_version_id},
                         {"timestamp", now_text()}});
}

void log_fetch_failure(const FetchError& error) { CORVANE_LOG_WARN(kTarget, "{}", fetch_failure_message(error)); }

void log_version_comparison(const ReleaseManifest& manifest) {
  CORVANE_LOG_INFO(kTarget, "{}", version_comparison_message(manifest));
}

void start_periodic_manifest_check(runtime::BackgroundTasks& tasks) {
  const Status started = tasks.spawn("release-manifest", [](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;  // only a stop request wakes the pause early
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex);
        if (woken.wait_for(lock, stop, kPeriod, [] { return false; }) || stop.stop_requested()) return;
      }
      log_outcome(fetch_current_manifest(kChannel));
    }
  });
  if (!started) CORVANE_LOG_WARN(kTarget, "[release_manifest] periodic check not started: {}", started.error().message);
}

void run_startup_manifest_check(const std::function<void(std::uint64_t)>& record_manifest_ms,
                                std::shared_ptr<CancellationToken> cancellation) {
  const auto started = std::chrono::steady_clock::now();
  CORVANE_LOG_INFO(kTarget, "[release_manifest] startup check begin (timeout {}s, before library machinery)",
                   kStartupTimeLimit.count());
  log_outcome(fetch_manifest(kChannel, kStartupTimeLimit, SendFailure::always_network, std::move(cancellation)));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  record_manifest_ms(static_cast<std::uint64_t>(elapsed.count()));
}

}  // namespace corvane::release_manifest

#include "fleet/fleet_upload.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/api_hostname.hpp"
#include "auth/auth_process_state.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "diagnostics/fleet_role.hpp"
#include "diagnostics/fleet_snapshot_lines.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "net/http_status.hpp"

namespace corvane::fleet_diagnostics {
namespace {

constexpr std::string_view kUploadTarget = "corvane_connector_core::fleet_diagnostics";
constexpr auto kUploadTimeout = std::chrono::seconds(60);
constexpr std::size_t kErrorBodyChars = 200;

std::optional<PollRequest> read_poll_request(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto request_id = value.find("request_id");
  const auto user_id = value.find("user_id");
  if (request_id == value.end() || user_id == value.end() || !request_id->is_string() || !user_id->is_string()) {
    return std::nullopt;
  }
  return PollRequest{request_id->get<std::string>(), user_id->get<std::string>()};
}

}  // namespace

Result<PollResponse> parse_poll_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::move(parsed).error();
  if (!parsed->is_object()) return fail("poll response is not an object");
  const auto pending = parsed->find("pending_request");
  if (pending == parsed->end() || pending->is_null()) return PollResponse{};
  auto request = read_poll_request(*pending);
  if (!request) return fail("pending_request lacks request_id or user_id");
  return PollResponse{std::move(request)};
}

std::string build_snapshot_jsonl(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                                 const proxy::BoundPort& bound_port,
                                 scan_fleet_metrics::LastScanFleetMetrics& last_scan, ReportingProgram program,
                                 const ProgramFacts& facts) {
  std::vector<SnapshotLine> lines;
  // The meta line is written by us from known fields; the sanitiser would blank its LAN address.
  const VersionFields versions = snapshot_version_fields(program, facts.heal, *sign_in.service_client);
  lines.push_back({meta_line(sign_in, snapshot_meta(lan_address, bound_port), versions,
                             scan_fleet_metrics::last_scan_fleet_metrics(last_scan), facts),
                   "info", std::string("meta")});
  for (auto& line : read_jsonl_files()) lines.push_back(std::move(line));
  for (auto& line : raw_log_highlights(kSnapshotHighlightLines)) lines.push_back(std::move(line));
  return cap_snapshot_lines(lines);
}

nlohmann::json upload_body(const SnapshotMeta& meta, const VersionFields& versions, std::string_view trigger,
                           const std::optional<PollRequest>& request, std::string jsonl) {
  nlohmann::json body = nlohmann::json::object();
  body["machine_id"] = meta.machine_id;
  add_version_and_host_fields(body, meta, versions);
  body["trigger"] = std::string(trigger);
  body["request_id"] = request ? nlohmann::json(request->request_id) : nlohmann::json(nullptr);
  body["user_id"] = request ? nlohmann::json(request->user_id) : nlohmann::json(nullptr);
  body["jsonl"] = std::move(jsonl);
  fleet_role::merge_fleet_role_into_meta(body);
  return body;
}

Status upload_snapshot(auth::AuthProcessState& sign_in, proxy::LanAddress& lan_address,
                       const proxy::BoundPort& bound_port, scan_fleet_metrics::LastScanFleetMetrics& last_scan,
                       std::string_view trigger, const std::optional<PollRequest>& request, ReportingProgram program,
                       const ProgramFacts& facts, std::shared_ptr<CancellationToken> cancellation) {
  const auto key = backend_origin::fleet_key();
  if (!key) return fail(std::string(kNoFleetKeyText));
  std::string jsonl = build_snapshot_jsonl(sign_in, lan_address, bound_port, last_scan, program, facts);
  if (jsonl.empty()) return fail("empty snapshot");
  const std::size_t snapshot_bytes = jsonl.size();
  std::string payload;
  try {
    payload = upload_body(snapshot_meta(lan_address, bound_port),
                          snapshot_version_fields(program, facts.heal, *sign_in.service_client), trigger, request,
                          std::move(jsonl))
                  .dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  HttpRequest post;
  post.method = HttpMethod::post;
  post.url = api_hostname::url_for_auth_or_log_upload(sign_in.api_fallback, backend_origin::api_origin() + std::string(kUploadPath));
  post.headers = {{std::string(kFleetKeyHeader), *key}, {"Content-Type", "application/json"}};
  post.body = std::move(payload);
  post.total_timeout = kUploadTimeout;
  post.cancellation = std::move(cancellation);
  HttpRequest alternate = post;
  alternate.url = api_hostname::rewrite_to_fallback(post.url);
  auto response = api_hostname::send_with_isp_fallback(sign_in.api_fallback, std::move(post), std::move(alternate), HttpClient());
  if (!response) return fail(fmt::format("upload request failed: {}", response.error().message));
  if (!response->is_success()) {
    const std::string body = utf8::to_valid_utf8(response->body);
    return fail(fmt::format("upload HTTP {} {} \u2014 {}", response->status, http_status::reason_phrase(response->status),
                            utf8::first_code_points(body, kErrorBodyChars)));
  }
  CORVANE_LOG_INFO(kUploadTarget, "[FleetDiag] uploaded snapshot trigger={} size={} bytes", trigger, snapshot_bytes);
  return {};
}

}  // namespace corvane::fleet_diagnostics

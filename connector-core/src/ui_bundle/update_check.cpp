#include "ui_bundle/update_check.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "diagnostics/fleet_machine_hash.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "net/http_status.hpp"
#include "service_control/build_info.hpp"

namespace corvane::updater {
namespace {

constexpr std::string_view kTarget = "corvane_connector::updater";
constexpr std::string_view kTagPath = "/api/config/connector-latest-tag";
constexpr std::string_view kDownloadPath = "/api/corvane/updates/download/";

std::string_view without_one_v(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return text;
}

// An optional single "+", then one or more digits, at most 4294967295.
bool parse_part(std::string_view part, std::uint32_t& out) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  for (const char c : part) {
    if (!ascii::is_digit(c)) return false;
  }
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
  return error == std::errc() && end == part.data() + part.size();
}

std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::string> tag_in_json(const nlohmann::json& document) {
  if (document.is_object()) {
    for (const char* key : {"tag", "connector_latest_tag", "version"}) {
      const auto found = document.find(key);
      if (found == document.end() || !found->is_string()) continue;
      const auto& text = found->get_ref<const std::string&>();
      if (!ascii::is_blank(text)) return text;
    }
  }
  if (document.is_string() && !ascii::is_blank(document.get_ref<const std::string&>())) {
    return document.get<std::string>();
  }
  return std::nullopt;
}

void emit(events::EventSink& sink, std::string_view event, const nlohmann::json& payload) {
  sink.emit(event, payload.dump());
}

}  // namespace

std::string_view trigger_name(UpdateCheckTrigger) { return "Manual"; }

Result<VersionTriple> parse_version_triple(std::string_view text) {
  const std::string_view bare = without_one_v(ascii::trim(text));
  if (bare.empty()) return Error("empty version string");
  const auto parts = split_at_dots(bare);
  if (parts.size() != 3) return Error(fmt::format("expected major.minor.patch, got '{}'", bare));
  VersionTriple triple;
  std::uint32_t* fields[] = {&triple.major, &triple.minor, &triple.patch};
  constexpr const char* kNames[] = {"major", "minor", "patch"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!parse_part(parts[i], *fields[i])) return Error(fmt::format("invalid {} in '{}'", kNames[i], bare));
  }
  return triple;
}

RemoteVersionStatus compare_remote_version(std::string_view current, std::string_view remote) {
  auto mine = parse_version_triple(current);
  if (!mine) return Invalid{"current", fmt::format("'{}' ({})", current, mine.error().message)};
  auto theirs = parse_version_triple(remote);
  if (!theirs) return Invalid{"remote", fmt::format("'{}' ({})", remote, theirs.error().message)};
  if (*theirs > *mine) return UpdateAvailable{};
  if (*theirs == *mine) return UpToDate{};
  return AheadOfRemote{};
}

std::string connector_download_proxy_url(std::string_view version) {
  return fmt::format("{}{}Corvane_{}_x64.app.tar.gz", backend_origin::api_origin(), kDownloadPath,
                     without_one_v(version));
}

Result<std::string> tag_from_body(std::string_view body) {
  const auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_discarded()) {
    if (auto tag = tag_in_json(document)) return std::move(*tag);
    // An object without a usable key is an empty answer, not a tag spelled "{...}".
    if (document.is_object()) return Error("empty tag response");
  }
  const std::string_view bare = ascii::trim(ascii::trim(body), "\"");
  if (bare.empty()) return Error("empty tag response");
  return std::string(bare);
}

Result<std::string> fetch_connector_latest_tag() {
  const HttpClient client(HttpClient::Defaults{.total_timeout = kTagTimeLimit});
  const std::string url =
      fleet_diagnostics::manifest_url_with_machine_id_hash(backend_origin::api_origin() + std::string(kTagPath));
  auto response = client.get(url, {{"Accept", "application/json"}});
  if (!response) return Error("fetch tag: " + response.error().message);
  if (!response->is_success()) {
    return Error(fmt::format("tag endpoint returned {} {}", response->status,
                             http_status::reason_phrase(response->status)));
  }
  return tag_from_body(response->body);
}

void emit_update_check_failed(events::EventSink& sink, std::string_view detail) {
  diagnostic_log::log("warn", "updater", "Update check failed", nlohmann::json{{"detail", detail}});
  emit(sink, "corvane://update-check-failed", kUserFailureText);
}

void run_update_check(events::EventSink& sink, UpdateCheckTrigger trigger) {
  const std::string current(build_info::version());
  CORVANE_LOG_INFO(kTarget, "[updater] manual check current={} trigger={}", current, trigger_name(trigger));
  emit(sink, "corvane://update-checking", nullptr);
  auto tag = fetch_connector_latest_tag();
  if (!tag) {
    CORVANE_LOG_WARN(kTarget, "[updater] check failed: {}", tag.error().message);
    return emit_update_check_failed(sink, tag.error().message);
  }
  const RemoteVersionStatus status = compare_remote_version(current, *tag);
  if (const auto* invalid = std::get_if<Invalid>(&status)) {
    return emit_update_check_failed(sink, invalid->side + ": " + invalid->detail);
  }
  if (std::holds_alternative<UpdateAvailable>(status)) {
    const std::string download = connector_download_proxy_url(*tag);
    CORVANE_LOG_INFO(kTarget, "[updater] update available remote={} download={}", *tag, download);
    return emit(sink, "corvane://update-available",
                {{"version", std::string(without_one_v(*tag))}, {"downloadUrl", download}});
  }
  CORVANE_LOG_INFO(kTarget, "[updater] up to date ({})", current);
  emit(sink, "corvane://update-up-to-date", nullptr);
}

}  // namespace corvane::updater

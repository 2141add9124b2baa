#include "ui_bundle/pin_check.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/http_client.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "lib/openssl/ed25519.hpp"
#include "logging/logging.hpp"
#include "net/backend_origin.hpp"
#include "net/http_status.hpp"
#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/channel_state.hpp"
#include "ui_bundle/release_manifest.hpp"

namespace corvane::ui_bundle_update {
namespace {

std::string user_agent() { return "CorvaneConnector-UIPin/1.0 (+" + backend_origin::web_origin() + ")"; }

std::string status_text(int status) { return fmt::format("{} {}", status, http_status::reason_phrase(status)); }

bool is_https(std::string_view url) { return url.starts_with("https://"); }

std::string error_text_of(const std::error_code& error) { return error.message(); }

// One file request whose body may not pass `budget` bytes; the cap holds while the body
// streams, so an endless or oversized answer is cut off at the budget. The body of a refusal
// is not a file of the tree: it is not read, so it never spends the budget (a missing optional
// file after the budget is spent is still only skipped).
struct Fetched {
  std::string body;
  bool over_budget = false;
};
Result<Fetched> fetch_bytes(const std::string& url, std::uint64_t budget) {
  Fetched fetched;
  int status = 0;
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", user_agent()}, {"Accept", "*/*"}};
  request.total_timeout = kFileTimeLimit;
  request.keep_connection = true;
  request.max_response_bytes = 0;  // the budget below is the cap
  request.on_head = [&status](const HttpResponse& head) {
    status = head.status;
    return true;
  };
  request.on_body_chunk = [&fetched, &status, budget](std::string_view chunk) {
    if (status < 200 || status >= 300) return false;
    if (fetched.body.size() + chunk.size() > budget) {
      fetched.over_budget = true;
      return false;
    }
    fetched.body.append(chunk);
    return true;
  };
  auto response = HttpClient(HttpClient::Defaults{.user_agent = user_agent()}).send(std::move(request));
  if (fetched.over_budget) return fetched;
  if (status != 0 && (status < 200 || status >= 300)) return Error(url + " -> HTTP " + status_text(status));
  if (!response) return Error(url + ": " + response.error().message);
  if (!response->is_success()) return Error(url + " -> HTTP " + status_text(response->status));
  return fetched;
}

bool is_optional_file(std::string_view path) { return path == "favicon.ico" || path == "site.webmanifest"; }

bool is_scanned_for_references(std::string_view path) {
  for (std::string_view suffix : {".html", ".js", ".css", ".mjs", ".webmanifest", ".json"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

// A plain write: the swap flushes the whole staged tree before it is put in place, so each
// file need not be synced on its own.
Status write_bytes(const std::filesystem::path& file, std::string_view bytes, std::string_view what) {
  const fs::UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.valid() || !fs::write_all(out.get(), bytes)) {
    return Error(fmt::format("write {}: {}", what, std::strerror(errno)));
  }
  return {};
}

std::string budget_exceeded_text() { return fmt::format("download exceeded {} bytes", kMaxCrawlBytes); }

void pin_check_beacon(std::string_view message, nlohmann::json data) {
  data["event"] = "ui_bundle_pin_check";
  emit("ui_bundle_pin_check", false, message, data);
}

}  // namespace

namespace {

std::optional<std::string> pin_url_override() {
  if (const char* configured = std::getenv(std::string(kPinUrlVariable).c_str())) {
    const std::string_view trimmed = ascii::trim(configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Without the published pin, the current manifest's frontend record stands in for it, under
// the same key: an unsigned record would name code as surely as an unsigned pin.
Result<UiPin> pin_from_signed_manifest(const std::string& pin_error, std::string_view public_key) {
  auto manifest = release_manifest::fetch_signed_current_manifest(release_manifest::kChannel, public_key);
  if (!manifest) return Error("ui-pin unavailable (" + pin_error + "); manifest fallback failed: " + manifest.error().message);
  const auto& frontend = manifest->frontend;
  auto pin = pin_from_release_frontend(frontend.git_sha, frontend.bundle_hash, frontend.tree_sha256,
                                       backend_origin::web_origin());
  if (!pin) return Error("ui-pin unavailable (" + pin_error + "); current manifest has no frontend.tree_sha256");
  pin->released_at = manifest->released_at;
  return *std::move(pin);
}

}  // namespace

std::string pin_endpoint() {
  if (auto configured = pin_url_override()) return *std::move(configured);
  return release_manifest::release_origin() + "/ui-pin?channel=" + std::string(release_manifest::kChannel);
}

Result<UiPin> fetch_pin_json(const std::string& url, std::string_view public_key) {
  if (!is_https(url)) return Error("pin fetch " + url + ": only https pin endpoints are trusted");
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", user_agent()}};
  request.total_timeout = kPinTimeLimit;
  request.max_response_bytes = 64 * 1024;
  auto response = HttpClient(HttpClient::Defaults{.user_agent = user_agent()}).send(std::move(request));
  if (!response) return Error("pin fetch " + url + ": " + response.error().message);
  if (!response->is_success()) return Error("pin fetch " + url + " -> HTTP " + status_text(response->status));
  const auto header = response->header(kPinSignatureHeader);
  if (!header) return Error("pin fetch " + url + ": unsigned pin");
  const auto signature = base64::decode(ascii::trim(*header));
  if (!signature || !openssl::ed25519_verify(public_key, response->body, *signature)) {
    return Error("pin fetch " + url + ": pin signature does not verify");
  }
  auto pin = parse_pin(response->body);
  if (!pin) return Error("pin parse " + url + ": " + pin.error().message);
  if (!pin->is_well_formed()) return Error("published pin missing git_sha or tree_sha256");
  return pin;
}

Result<UiPin> fetch_published_pin() {
  const auto key = backend_origin::ui_pin_public_key();
  if (!key) return Error(std::string("no pin key configured (") + backend_origin::kUiPinKeyVariable + ")");
  // An override is taken as it answers: there is no fallback behind it.
  if (const auto configured = pin_url_override()) return fetch_pin_json(*configured, *key);
  auto published = fetch_pin_json(pin_endpoint(), *key);
  if (published) return published;
  return pin_from_signed_manifest(published.error().message, *key);
}

Status crawl_http_to_staging(std::string_view origin, const UiPin& pin, const std::filesystem::path& staging) {
  discard_dir(staging);
  if (!is_https(origin)) return Error("download origin is not https: " + std::string(origin));
  std::error_code error;
  std::filesystem::create_directories(staging / "assets", error);
  if (error) return Error("mkdir staging: " + error_text_of(error));

  const std::string base(origin);
  // index.html is outside the byte total, but it streams under the same cap.
  auto index = fetch_bytes(base + "/", kMaxCrawlBytes);
  if (!index) return index.error();
  if (index->over_budget) return Error(budget_exceeded_text());
  const std::string index_text = utf8::to_valid_utf8(index->body);
  if (index_text.find(pin.bundle_hash) == std::string::npos) {
    return Error("source index.html does not contain bundle_hash " + pin.bundle_hash);
  }
  if (auto written = write_bytes(staging / "index.html", index->body, "index.html"); !written) return written;

  const std::string entry_script = "assets/" + pin.bundle_hash;
  std::vector<std::string> work = {"index.html", entry_script, "site.webmanifest"};
  for (const auto& reference : extract_refs("index.html", index_text)) work.push_back(reference);
  ReferenceSet seen;
  std::uint64_t total = 0;
  while (!work.empty()) {
    const std::string raw = std::move(work.back());
    work.pop_back();
    auto normalized = normalize_rel(raw);
    if (!normalized) return normalized.error();
    const std::string path = *std::move(normalized);
    if (!seen.insert(path).second) continue;
    if (seen.size() > kMaxCrawlFiles) return Error(fmt::format("too many files (>{})", kMaxCrawlFiles));
    if (path == "index.html") continue;
    const auto file = staging / path;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return Error("mkdir: " + error_text_of(error));
    auto fetched = fetch_bytes(base + "/" + path, kMaxCrawlBytes - total);
    if (fetched && fetched->over_budget) return Error(budget_exceeded_text());
    if (!fetched) {
      if (!is_optional_file(path)) return fetched.error();
      CORVANE_LOG_WARN(kLogTarget, "[UiBundle] optional {} skipped: {}", path, fetched.error().message);
      continue;
    }
    total += fetched->body.size();
    if (auto written = write_bytes(file, fetched->body, path); !written) return written;
    if (path == entry_script) {
      const std::string text = utf8::to_valid_utf8(fetched->body);
      if (text.find(pin.git_sha) == std::string::npos && text.find(pin.git_sha.substr(0, 8)) == std::string::npos) {
        return Error("entry JS does not contain git_sha " + pin.git_sha);
      }
    }
    if (is_scanned_for_references(path)) {
      for (const auto& reference : extract_refs(path, utf8::to_valid_utf8(fetched->body))) {
        if (!seen.contains(reference)) work.push_back(reference);
      }
    }
  }
  return {};
}

UpdateOutcome run_pin_check_with(const UiPin& published, const std::filesystem::path& data_dir,
                                 const UiPin& current, bool live_in_use, const time::Clock& clock) {
  if (published.git_sha == current.git_sha && published.tree_sha256 == current.tree_sha256) {
    pin_check_beacon("already on this pin",
                     {{"detail", "up_to_date"}, {"git_sha", current.git_sha}, {"tree_sha256", current.tree_sha256}});
    return UpdateOutcome::UpToDate;
  }
  // A tree that failed its first paint here would fail every other start if fetched again.
  if (is_rolled_back_pin(data_dir, published)) {
    pin_check_beacon("published pin was rolled back here — bundled UI unchanged",
                     {{"detail", "rolled_back_pin"},
                      {"git_sha", published.git_sha},
                      {"tree_sha256", published.tree_sha256}});
    return UpdateOutcome::UpToDate;
  }
  const time::SystemTime now = clock.now_system();
  if (is_dated_after(published, now)) {
    pin_check_beacon(fmt::format("published pin is dated {}, after this computer's clock ({}) — bundled UI unchanged",
                                 *published.released_at, time::rfc3339_utc_seconds(now)),
                     {{"detail", "future_pin"},
                      {"git_sha", published.git_sha},
                      {"released_at", *published.released_at},
                      {"now", time::rfc3339_utc_seconds(now)}});
    return UpdateOutcome::UpToDate;
  }
  // A tree taken before future dates were refused would otherwise hold back every release.
  UiPin held = current;
  if (is_dated_after(held, now)) {
    CORVANE_LOG_WARN(kLogTarget,
                     "[UiBundle] the bundle in use is dated {}, after this computer's clock ({}): its date orders "
                     "no published pin",
                     *held.released_at, time::rfc3339_utc_seconds(now));
    held.released_at.reset();
  }
  // A signed pin stays valid after a newer one replaces it, so the release host (or anyone
  // replaying its answers) could hand back an older build; the release date orders them.
  if (is_older_release(published, held)) {
    pin_check_beacon("published pin is not newer than the bundle in use — bundled UI unchanged",
                     {{"detail", "older_pin"},
                      {"git_sha", published.git_sha},
                      {"released_at", published.released_at ? nlohmann::json(*published.released_at) : nlohmann::json()},
                      {"current_released_at", *held.released_at}});
    return UpdateOutcome::UpToDate;
  }
  std::string origin(ascii::trim(published.source.value_or("")));
  if (origin.empty()) origin = backend_origin::web_origin();
  while (origin.ends_with('/')) origin.pop_back();

  const auto staging = ChannelPaths(data_dir).staging();
  if (auto crawled = crawl_http_to_staging(origin, published, staging); !crawled) {
    discard_dir(staging);
    emit("ui_bundle_verify_failed", true, "download failed — staging discarded, current bundle kept",
         {{"event", "ui_bundle_verify_failed"}, {"error", crawled.error().message}});
    return UpdateOutcome::Failed;
  }
  return apply_verified_update(staging, published, data_dir, live_in_use);
}

void run_background_pin_check(const std::function<bool()>& wait_until_idle_after_first_paint,
                              const std::filesystem::path& data_dir,
                              const std::function<std::optional<std::filesystem::path>()>& bundle_dir_in_force_now,
                              const UiPin& shipped) {
  if (wait_until_idle_after_first_paint && !wait_until_idle_after_first_paint()) return;
  const std::optional<std::filesystem::path> bundle_dir_in_force =
      bundle_dir_in_force_now ? bundle_dir_in_force_now() : std::nullopt;
  const auto live = ChannelPaths(data_dir).live();
  const bool live_in_use = bundle_dir_in_force && bundle_dir_in_force->lexically_normal() == live.lexically_normal();
  std::optional<UiPin> current;
  if (bundle_dir_in_force) current = read_pin_file(*bundle_dir_in_force);
  auto published = fetch_published_pin();
  if (!published) {
    pin_check_beacon("no newer signed pin available — bundled UI unchanged",
                     {{"detail", "pin_unavailable"}, {"error", published.error().message}});
    return;
  }
  run_pin_check_with(*published, data_dir, current.value_or(shipped), live_in_use);
}

}  // namespace corvane::ui_bundle_update

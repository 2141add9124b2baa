#include "state/web_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "lib/icu/unicode_text.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::web_state {
namespace {

constexpr std::string_view kWebStateTarget = "corvane_connector_core::web_state";

constexpr std::array<std::string_view, 16> kAllowedKeys = {
    "corvane_services",          "corvane_language",          "corvane_fav_sort",
    "corvane_start_tour",        "corvane_valet_prefs",       "corvane_remote_access",
    "corvane_playlists_sort",    "corvane_personalization",   "corvane_primary_service",
    "corvane_usb_dac_profiles",  "corvane_desktop_welcomed",  "corvane_onboarding_genres",
    "corvane_saved_zone_volume", "corvane_local_core_enabled", "corvane_changelog_last_seen",
    "corvane_local_output_profiles",
};

constexpr std::array<std::string_view, 4> kTokenMembers = {"accessToken", "refresh_token", "refreshToken",
                                                           "access_token"};

// Answers whether a JSON text is a non-empty object with a token member at its top level,
// without building the document: a page-supplied value may nest deeply or repeat keys.
class TopLevelTokenMember {
 public:
  bool found() const { return found_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1 && top_is_object_ &&
        std::find(kTokenMembers.begin(), kTokenMembers.end(), name) != kTokenMembers.end()) {
      found_ = true;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    found_ = false;
    return false;
  }

 private:
  int depth_ = 0;
  bool top_is_object_ = false;
  bool found_ = false;
};

Entries kept_entries(const Entries& entries) {
  Entries kept;
  for (const auto& [key, value] : entries) {
    if (is_allowed_key(key) && !value_looks_like_secret(value)) kept.emplace(key, value);
  }
  return kept;
}

// Why the entry may not be stored, or nothing. `name_key` says whether a secret-shaped value's
// refusal names its key (the many-entries form does, the one-entry form does not).
std::optional<std::string> refusal(const std::string& key, const std::string& value, bool name_key) {
  if (is_forbidden_key(key)) return "forbidden key: " + key;
  if (!is_allowed_key(key)) return "key not whitelisted: " + key;
  if (value_looks_like_secret(value)) {
    return name_key ? "refusing to persist secret-shaped value for key " + key
                    : std::string("refusing to persist secret-shaped value");
  }
  return std::nullopt;
}

void apply(Entries& entries, const std::string& key, const std::string& value) {
  if (value.empty()) {
    entries.erase(key);
  } else {
    entries[key] = value;
  }
}

// Each change is a read-modify-write of the whole file; two at once would lose one.
std::mutex& writers_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::filesystem::path web_state_path() { return auth::app_support_dir() / "web_state.json"; }

bool is_allowed_key(std::string_view key) {
  return std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) != kAllowedKeys.end();
}

bool is_forbidden_key(std::string_view key) {
  const std::string_view trimmed = icu::trim_white_space(key);
  if (trimmed.empty() || trimmed == "corvane_auth" || trimmed.starts_with("corvane_auth_")) return true;
  return ascii::lower(trimmed).find("token") != std::string::npos;
}

bool value_looks_like_secret(std::string_view value) {
  const std::string_view trimmed = icu::trim_white_space(value);
  if (trimmed.size() >= 41 && trimmed.starts_with("eyJ")) return true;
  TopLevelTokenMember probe;
  const bool parsed = nlohmann::json::sax_parse(trimmed, &probe, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  return parsed && probe.found();
}

Entries load_file() {
  auto text = fs::read_file(web_state_path(), kMaxFileBytes);
  if (!text) return {};
  auto document = json::parse_strict(*text, kMaxFileBytes);
  if (!document || !document->is_object()) return {};
  Entries entries;
  const auto stored = document->find("entries");
  if (stored == document->end()) return entries;
  if (!stored->is_object()) return {};
  for (const auto& [key, value] : stored->items()) {
    if (!value.is_string()) return {};
    entries.emplace(key, value.get<std::string>());
  }
  return kept_entries(entries);
}

Status save_entries(const Entries& entries) {
  nlohmann::json document = {{"entries", nlohmann::json::object()}};
  for (const auto& [key, value] : kept_entries(entries)) document["entries"][key] = value;
  std::string printed;
  try {
    printed = document.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  if (printed.size() > kMaxFileBytes) {
    return fail("web_state.json would exceed " + std::to_string(kMaxFileBytes) + " byte cap");
  }
  const auto path = web_state_path();
  if (auto created = fs::create_private_dirs(path.parent_path()); !created) return created;
  return fs::write_file_atomic(path, printed, fs::FileMode::Private);
}

Status set_entry(const std::string& key, const std::string& value) {
  if (auto refused = refusal(key, value, /*name_key=*/false)) return fail(*refused);
  std::lock_guard lock(writers_mutex());
  Entries entries = load_file();
  apply(entries, key, value);
  return save_entries(entries);
}

Status set_entries(const Entries& entries) {
  for (const auto& [key, value] : entries) {
    if (auto refused = refusal(key, value, /*name_key=*/true)) return fail(*refused);
  }
  std::lock_guard lock(writers_mutex());
  Entries stored = load_file();
  for (const auto& [key, value] : entries) apply(stored, key, value);
  return save_entries(stored);
}

std::string js_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\'': escaped += "\\'"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string localstorage_seed_js() {
  std::string members;
  for (const auto& [key, value] : load_file()) {
    members += "'" + js_escape(key) + "':'" + js_escape(value) + "',";
  }
  if (members.empty()) return {};
  return "(function(){try{"
         "var seed={" + members + "};var restored=0;var skipped=0;"
         "for(var k in seed){if(!Object.prototype.hasOwnProperty.call(seed,k))continue;"
         "if(window.localStorage.getItem(k)!==null){skipped++;}"
         "else{window.localStorage.setItem(k,seed[k]);restored++;}}"
         "var report={keys_restored:restored,keys_skipped:skipped};"
         "window.__CORVANE_WEB_STATE_SEED__=report;"
         "try{window.dispatchEvent(new CustomEvent('corvane-web-state-seed-ready',{detail:report}));}catch(e){}"
         "var bridge=window.__CORVANE_IPC__;"
         "if(bridge&&typeof bridge.invoke==='function'){"
         "Promise.resolve(bridge.invoke('report_web_state_seed',{keysRestored:restored,keysSkipped:skipped}))"
         ".catch(function(){});}"
         "}catch(e){}})();";
}

void SeedReportLog::report(std::uint32_t keys_restored, std::uint32_t keys_skipped) {
  if (logged_.exchange(true)) return;
  const nlohmann::json data = {{"keys_restored", keys_restored}, {"keys_skipped", keys_skipped}};
  CORVANE_LOG_INFO(kWebStateTarget, "[web_state_seed] {}", data.dump());
  diagnostic_log::log("info", "web_state_seed", "seed_complete", data);
}

}  // namespace corvane::web_state

#include "ui_bundle/ui_pin.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "diagnostics/log_line_time.hpp"

namespace corvane::ui_bundle_update {
namespace {

constexpr std::uintmax_t kMaxPinBytes = 64 * 1024;

bool is_hex_of_length(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<std::string> required_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return Error(std::string("missing field `") + key + "`");
  if (!found->is_string()) return Error(std::string("invalid type for `") + key + "`: expected a string");
  return found->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) {
    return Error(std::string("invalid type for `") + key + "`: expected a string or null");
  }
  return std::optional<std::string>(found->get<std::string>());
}

std::optional<std::int64_t> release_seconds(const UiPin& pin) {
  if (!pin.released_at) return std::nullopt;
  return diagnostics_export::rfc3339_unix_seconds(*pin.released_at);
}

}  // namespace

bool UiPin::is_well_formed() const {
  return is_hex_of_length(git_sha, 40) && bundle_hash.size() > 5 && bundle_hash.starts_with("index-") &&
         bundle_hash.ends_with(".js") && is_hex_of_length(tree_sha256, 64);
}

Result<UiPin> parse_pin(std::string_view text) {
  auto parsed = json::parse_strict(text, kMaxPinBytes);
  if (!parsed) return std::move(parsed).error();
  const nlohmann::json& object = *parsed;
  if (!object.is_object()) return Error("invalid type: pin is not an object");
  UiPin pin;
  for (auto [key, field] : std::array{std::pair{"git_sha", &pin.git_sha},
                                      std::pair{"bundle_hash", &pin.bundle_hash},
                                      std::pair{"tree_sha256", &pin.tree_sha256}}) {
    auto value = required_text(object, key);
    if (!value) return std::move(value).error();
    *field = std::move(*value);
  }
  for (auto [key, field] : std::array{std::pair{"source", &pin.source},
                                      std::pair{"pages_deployment_id", &pin.pages_deployment_id}}) {
    auto value = optional_text(object, key);
    if (!value) return std::move(value).error();
    *field = std::move(*value);
  }
  // The date is read where it is text and otherwise left out; it never makes a pin unreadable.
  if (const auto released_at = object.find("released_at"); released_at != object.end() && released_at->is_string()) {
    pin.released_at = released_at->get<std::string>();
  }
  return pin;
}

std::string pin_json(const UiPin& pin) {
  nlohmann::ordered_json object;
  object["git_sha"] = pin.git_sha;
  object["bundle_hash"] = pin.bundle_hash;
  object["tree_sha256"] = pin.tree_sha256;
  object["source"] = pin.source ? nlohmann::ordered_json(*pin.source) : nlohmann::ordered_json();
  object["pages_deployment_id"] =
      pin.pages_deployment_id ? nlohmann::ordered_json(*pin.pages_deployment_id) : nlohmann::ordered_json();
  if (pin.released_at) object["released_at"] = *pin.released_at;
  return object.dump(2);
}

bool is_older_release(const UiPin& published, const UiPin& held) {
  const auto held_at = release_seconds(held);
  if (!held_at) return false;
  const auto published_at = release_seconds(published);
  if (!published_at || *published_at < *held_at) return true;
  return *published_at == *held_at && published.tree_sha256 != held.tree_sha256;
}

bool is_dated_after(const UiPin& pin, time::SystemTime now) {
  const auto released = release_seconds(pin);
  return released && *released > time::unix_seconds(now + kReleaseDateLeeway);
}

std::optional<UiPin> read_pin_file(const std::filesystem::path& directory) {
  auto text = fs::read_file(directory / "PIN.json", kMaxPinBytes);
  if (!text) return std::nullopt;
  auto pin = parse_pin(*text);
  if (!pin || !pin->is_well_formed()) return std::nullopt;
  return std::move(*pin);
}

bool is_pin_metadata(std::string_view relative_path) {
  for (std::string_view top_only : {"PIN.json", "README.md", ".gitignore", "FILELIST.json", "index.html.pin"}) {
    if (relative_path == top_only) return true;
  }
  if (relative_path.ends_with(".gitkeep")) return true;
  const auto last_slash = relative_path.rfind('/');
  const std::string_view last =
      last_slash == std::string_view::npos ? relative_path : relative_path.substr(last_slash + 1);
  if ((last.size() >= 2 && last.starts_with("._")) || last == ".DS_Store" || last == "Thumbs.db") return true;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    const auto end = relative_path.find('/', start);
    const auto component = relative_path.substr(start, end == std::string_view::npos ? end : end - start);
    if (component == "__MACOSX") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace corvane::ui_bundle_update

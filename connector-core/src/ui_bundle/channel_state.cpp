#include "ui_bundle/channel_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"

namespace corvane::ui_bundle_update {
namespace {

constexpr std::uintmax_t kMaxStateBytes = 256 * 1024;

// Reads a key that may be missing; a value of another type makes the whole file unreadable.
template <typename T>
bool read_member(const nlohmann::json& object, const char* key, T& out) {
  const auto found = object.find(key);
  if (found == object.end()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!found->is_boolean()) return false;
    out = found->get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > UINT32_MAX) return false;
    out = found->get<std::uint32_t>();
  } else {
    if (found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
  }
  return true;
}

bool read_rolled_back(const nlohmann::json& object, std::vector<RolledBackPin>& out) {
  const auto found = object.find("rolled_back_pins");
  if (found == object.end()) return true;
  if (!found->is_array()) return false;
  for (const auto& entry : *found) {
    if (!entry.is_object()) return false;
    RolledBackPin pin;
    const auto git_sha = entry.find("git_sha");
    const auto tree = entry.find("tree_sha256");
    if (git_sha == entry.end() || tree == entry.end() || !git_sha->is_string() || !tree->is_string()) {
      return false;
    }
    pin.git_sha = git_sha->get<std::string>();
    pin.tree_sha256 = tree->get<std::string>();
    out.push_back(std::move(pin));
  }
  return true;
}

std::optional<ChannelState> parse_state(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  ChannelState state;
  std::optional<std::string> live_git_sha;
  std::optional<std::string> live_tree_sha256;
  const bool ok = read_member(object, "schema", state.schema) &&
                  read_member(object, "live_git_sha", live_git_sha) &&
                  read_member(object, "live_tree_sha256", live_tree_sha256) &&
                  read_member(object, "awaiting_first_paint", state.awaiting_first_paint) &&
                  read_member(object, "live_boot_attempted", state.live_boot_attempted) &&
                  read_member(object, "rollback", state.rollback) &&
                  read_rolled_back(object, state.rolled_back_pins);
  if (!ok) return std::nullopt;
  state.live_git_sha = std::move(live_git_sha);
  state.live_tree_sha256 = std::move(live_tree_sha256);
  return state;
}

nlohmann::ordered_json optional_value(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

bool ChannelState::was_rolled_back(const UiPin& pin) const {
  return std::any_of(rolled_back_pins.begin(), rolled_back_pins.end(), [&](const RolledBackPin& known) {
    return known.git_sha == pin.git_sha && known.tree_sha256 == pin.tree_sha256;
  });
}

void ChannelState::remember_rolled_back(RolledBackPin pin) {
  if (std::find(rolled_back_pins.begin(), rolled_back_pins.end(), pin) != rolled_back_pins.end()) return;
  rolled_back_pins.push_back(std::move(pin));
  if (rolled_back_pins.size() > kMaxRolledBackPins) {
    rolled_back_pins.erase(rolled_back_pins.begin(),
                           rolled_back_pins.end() - static_cast<std::ptrdiff_t>(kMaxRolledBackPins));
  }
}

ChannelState read_state(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(ChannelPaths(data_dir).state(), kMaxStateBytes);
  if (!text) return {};
  auto parsed = json::parse_strict(*text, kMaxStateBytes);
  if (!parsed) return {};
  return parse_state(*parsed).value_or(ChannelState{});
}

Status write_state(const std::filesystem::path& data_dir, const ChannelState& state) {
  const ChannelPaths paths(data_dir);
  auto created = fs::create_private_dirs(paths.root);
  if (!created) return Error("create channel root: " + created.error().message);
  nlohmann::ordered_json object;
  object["schema"] = state.schema;
  object["live_git_sha"] = optional_value(state.live_git_sha);
  object["live_tree_sha256"] = optional_value(state.live_tree_sha256);
  object["awaiting_first_paint"] = state.awaiting_first_paint;
  object["live_boot_attempted"] = state.live_boot_attempted;
  object["rollback"] = state.rollback;
  auto& rolled_back = object["rolled_back_pins"] = nlohmann::ordered_json::array();
  for (const auto& pin : state.rolled_back_pins) {
    rolled_back.push_back({{"git_sha", pin.git_sha}, {"tree_sha256", pin.tree_sha256}});
  }
  auto written = fs::write_file_atomic(paths.state(), object.dump(2));
  if (!written) return Error("commit state: " + written.error().message);
  return {};
}

}  // namespace corvane::ui_bundle_update

#pragma once
// The application's record of the updated UI bundle it runs (`ui-bundle/state.json` in the
// data directory) and the layout of the bundle trees beside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle_update {

// A published tree that failed its first paint, remembered so it is not fetched again.
struct RolledBackPin {
  std::string git_sha;
  std::string tree_sha256;
  bool operator==(const RolledBackPin&) const = default;
};

// The newest rolled-back pins kept; older ones drop out first.
inline constexpr std::size_t kMaxRolledBackPins = 16;

struct ChannelState {
  std::uint32_t schema = 0;
  std::optional<std::string> live_git_sha;
  std::optional<std::string> live_tree_sha256;
  bool awaiting_first_paint = false;
  bool live_boot_attempted = false;
  bool rollback = false;
  std::vector<RolledBackPin> rolled_back_pins;

  bool was_rolled_back(const UiPin& pin) const;
  // Remembers the pin, dropping the oldest beyond kMaxRolledBackPins.
  void remember_rolled_back(RolledBackPin pin);
  bool operator==(const ChannelState&) const = default;
};

// The trees and files under the data directory.
struct ChannelPaths {
  explicit ChannelPaths(const std::filesystem::path& data_dir) : root(data_dir / "ui-bundle") {}
  std::filesystem::path root;
  std::filesystem::path state() const { return root / "state.json"; }
  std::filesystem::path live() const { return root / "live"; }
  std::filesystem::path live_next() const { return root / "live.next"; }
  std::filesystem::path live_backup() const { return root / ".live.bak"; }
  std::filesystem::path staging() const { return root / "staging"; }
};

// The state in the data directory; the default state for a missing or unreadable file.
ChannelState read_state(const std::filesystem::path& data_dir);

// Replaces state.json whole (creating the channel root when missing).
Status write_state(const std::filesystem::path& data_dir, const ChannelState& state);

}  // namespace corvane::ui_bundle_update

#pragma once
// Makes any page tree a valid UI bundle: writes the PIN.json that names its entry script
// (the first assets/index-*.js), its tree hash and, when given, its release date.

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/ui_pin.hpp"

namespace corvane::testing {

inline constexpr const char* kTestBundleGitSha = "0123456789abcdef0123456789abcdef01234567";

inline ui_bundle_update::UiPin write_bundle_pin(const std::filesystem::path& tree,
                                                const std::string& git_sha = kTestBundleGitSha,
                                                std::optional<std::string> released_at = std::nullopt) {
  ui_bundle_update::UiPin pin;
  pin.git_sha = git_sha;
  pin.released_at = std::move(released_at);
  for (const auto& entry : std::filesystem::directory_iterator(tree / "assets")) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("index-") && name.ends_with(".js")) pin.bundle_hash = name;
  }
  auto digest = ui_bundle_update::tree_sha256(tree);
  if (pin.bundle_hash.empty() || !digest) throw std::runtime_error("not a bundle tree: " + tree.string());
  pin.tree_sha256 = digest->tree_sha256;
  std::ofstream(tree / "PIN.json", std::ios::binary) << ui_bundle_update::pin_json(pin);
  return pin;
}

}  // namespace corvane::testing

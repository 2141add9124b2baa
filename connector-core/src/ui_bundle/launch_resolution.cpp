#include "ui_bundle/launch_resolution.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/ascii.hpp"
#include "ui_bundle/bundle_channel.hpp"
#include "ui_bundle/bundle_dir.hpp"
#include "ui_bundle/channel_state.hpp"

namespace corvane::ui_bundle {
namespace {

std::optional<std::string_view> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool environment_equals_ignoring_case(const char* name, std::string_view expected) {
  const auto value = environment_text(name);
  return value && ascii::iequals(*value, expected);
}

}  // namespace

std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

std::optional<std::filesystem::path> first_valid_bundle_dir_with_live(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir,
    const std::optional<std::filesystem::path>& live_tree) {
  std::vector<std::filesystem::path> candidates;
  if (const auto named = environment_text("CORVANE_UI_BUNDLE_DIR")) {
    const std::string_view trimmed = ascii::trim(*named);
    if (!trimmed.empty()) candidates.emplace_back(trimmed);
  }
  if (live_tree) candidates.push_back(*live_tree);
  if (resource_dir) {
    candidates.push_back(*resource_dir / "ui-bundle");
    candidates.push_back(*resource_dir / "resources" / "ui-bundle");
  }
  if (executable_dir) {
    candidates.push_back(*executable_dir / "resources" / "ui-bundle");
    candidates.push_back(*executable_dir / "ui-bundle");
  }
  candidates.emplace_back("app/resources/ui-bundle");
  candidates.emplace_back("resources/ui-bundle");
  for (const auto& candidate : candidates) {
    if (bundle_is_valid(candidate)) return candidate;
  }
  return std::nullopt;
}

BundleChoice choose_bundle_dir(const BundleSearchRoots& roots, const std::filesystem::path& data_dir) {
  const std::optional<std::filesystem::path> live = ui_bundle_update::apply_boot_channel_state(data_dir);
  BundleChoice choice;
  choice.dir = first_valid_bundle_dir_with_live(roots.resource_dir, roots.executable_dir, live);
  choice.is_live = live && choice.dir == live;
  return choice;
}

void LaunchResolution::remember_bundle_dir(const BundleSearchRoots& roots, const std::filesystem::path& data_dir) {
  {
    std::lock_guard lock(mutex_);
    if (remembered_) return;
  }
  BundleChoice choice = choose_bundle_dir(roots, data_dir);
  std::lock_guard lock(mutex_);
  if (!remembered_) remembered_ = Remembered{roots, std::move(choice.dir), choice.is_live};
}

std::optional<LaunchResolution::Remembered> LaunchResolution::remembered() const {
  std::lock_guard lock(mutex_);
  return remembered_;
}

void LaunchResolution::forget_resolved_live() { live_forgotten_.store(true); }
bool LaunchResolution::resolved_live_forgotten() const { return live_forgotten_.load(); }

std::optional<std::filesystem::path> bundle_dir_without_live(const BundleSearchRoots& roots) {
  return first_valid_bundle_dir_with_live(roots.resource_dir, roots.executable_dir, std::nullopt);
}

std::optional<std::filesystem::path> LaunchResolution::bundle_dir_in_force() const {
  const auto chosen = remembered();
  if (chosen && chosen->dir && !(chosen->is_live && resolved_live_forgotten())) return chosen->dir;
  return bundle_dir_without_live(chosen ? chosen->roots : BundleSearchRoots{std::nullopt, executable_dir()});
}

bool LaunchResolution::serving_live() const {
  const auto chosen = remembered();
  return chosen && chosen->dir && chosen->is_live && !resolved_live_forgotten();
}

std::optional<ui_bundle_update::UiPin> LaunchResolution::remembered_pin() const {
  const auto chosen = remembered();
  if (!chosen || !chosen->dir || (chosen->is_live && resolved_live_forgotten())) return std::nullopt;
  return ui_bundle_update::read_pin_file(*chosen->dir);
}

bool LaunchResolution::bundle_valid_now() const {
  const auto dir = bundle_dir_in_force();
  return dir && bundle_is_valid(*dir);
}

bool force_local_requested() { return environment_equals_ignoring_case("CORVANE_UI_BUNDLE", "local"); }

bool force_remote_requested() {
  if (const auto forced = environment_text("CORVANE_FORCE_REMOTE_UI");
      forced && (*forced == "1" || ascii::iequals(*forced, "true"))) {
    return true;
  }
  if (environment_equals_ignoring_case("CORVANE_UI_BUNDLE", "remote")) return true;
  const auto verify = environment_text("CORVANE_VERIFY_CLOUD_SHELL");
  return verify && !ascii::trim(*verify).empty();
}

std::string_view ui_bundle_mode_for(bool local_requested, bool bundle_valid, bool remote_requested) {
  if (local_requested && bundle_valid) return "local";
  if (bundle_valid || remote_requested) return "remote_forced";
  return "remote_fallback";
}

std::string_view LaunchResolution::ui_bundle_mode() {
  std::call_once(mode_once_, [this] {
    const bool remote = force_remote_requested();
    const bool local = force_local_requested();
    mode_ = ui_bundle_mode_for(local, bundle_valid_now(), remote);
  });
  return mode_;
}

UiLaunch LaunchResolution::resolve_ui_launch(std::string_view remote_shell_url) {
  const std::string_view mode = ui_bundle_mode();
  if (mode == "local") return {std::string(kLocalLaunchUrl), std::string(mode)};
  return {std::string(remote_shell_url), std::string(mode)};
}

}  // namespace corvane::ui_bundle

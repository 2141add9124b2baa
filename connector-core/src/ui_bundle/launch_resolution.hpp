#pragma once
// Which UI bundle tree the application serves: the search for a valid bundle directory, the
// choice made once at start (the updated `live` tree or the shipped one), forgetting `live`
// after a failed boot, and the UI mode with the launch URL that follows from it. The choice is
// kept by the application's `LaunchResolution`.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ui_bundle/ui_pin.hpp"

namespace corvane::ui_bundle {

inline constexpr std::string_view kLocalLaunchUrl = "corvane-app://localhost/app";

// Where the shipped tree may lie besides the environment's CORVANE_UI_BUNDLE_DIR.
struct BundleSearchRoots {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
};

// The directory of the running executable; nothing when it cannot be read.
std::optional<std::filesystem::path> executable_dir();

// The first valid bundle directory of: CORVANE_UI_BUNDLE_DIR (trimmed, when not blank), the
// live tree, the resource directory's "ui-bundle" and "resources/ui-bundle", the executable
// directory's "resources/ui-bundle" and "ui-bundle", then the working directory's
// "app/resources/ui-bundle" and "resources/ui-bundle".
std::optional<std::filesystem::path> first_valid_bundle_dir_with_live(
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& executable_dir,
    const std::optional<std::filesystem::path>& live_tree);

struct BundleChoice {
  std::optional<std::filesystem::path> dir;
  bool is_live = false;  // `dir` is the updated tree in the data directory
};

// The start-up decision: runs the boot channel state (repair, rollback, promotion of
// live.next, the hash check of live against its pin) and searches with the live tree it allows.
BundleChoice choose_bundle_dir(const BundleSearchRoots& roots, const std::filesystem::path& data_dir);

// The search as it stands once `live` is forgotten: everything but the live tree.
std::optional<std::filesystem::path> bundle_dir_without_live(const BundleSearchRoots& roots);

// CORVANE_UI_BUNDLE is "local" in any letter case.
bool force_local_requested();
// CORVANE_FORCE_REMOTE_UI is "1" or "true", CORVANE_UI_BUNDLE is "remote", or
// CORVANE_VERIFY_CLOUD_SHELL is not blank.
bool force_remote_requested();

std::string_view ui_bundle_mode_for(bool local_requested, bool bundle_valid, bool remote_requested);

struct UiLaunch {
  std::string url;
  std::string mode;
};

// The application's choice of tree, held by the application for its life. Safe from any
// thread.
class LaunchResolution {
 public:
  // Makes the choice and remembers it; the first call wins.
  void remember_bundle_dir(const BundleSearchRoots& roots, const std::filesystem::path& data_dir);

  // After a failed boot of the updated tree: `live` is not served again. The rest of the search
  // stays, so the retry on the shipped bundle finds it.
  void forget_resolved_live();
  bool resolved_live_forgotten() const;

  // The bundle directory serving now: the remembered one, or the search without `live`.
  std::optional<std::filesystem::path> bundle_dir_in_force() const;
  // Whether the tree serving now is the remembered `live` tree.
  bool serving_live() const;
  // The pin of the remembered directory when it is in force and readable; otherwise nothing,
  // and the shipped pin (UiPin::shipped, defined by the application's build) stands.
  std::optional<ui_bundle_update::UiPin> remembered_pin() const;

  bool bundle_valid_now() const;

  // "local", "remote_forced" or "remote_fallback" from the environment and the bundle at the
  // first call; fixed from then on.
  std::string_view ui_bundle_mode();
  // The local bundle's page in local mode, else the remote shell URL given.
  UiLaunch resolve_ui_launch(std::string_view remote_shell_url);

 private:
  struct Remembered {
    BundleSearchRoots roots;
    std::optional<std::filesystem::path> dir;
    bool is_live = false;
  };
  std::optional<Remembered> remembered() const;

  mutable std::mutex mutex_;
  std::optional<Remembered> remembered_;  // guarded by mutex_
  std::atomic<bool> live_forgotten_{false};
  std::once_flag mode_once_;
  std::string_view mode_;  // written once under mode_once_
};

}  // namespace corvane::ui_bundle

#include "ui_bundle/bundle_channel.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/ascii.hpp"
#include "common/fs.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "ui_bundle/bundle_dir.hpp"
#include "ui_bundle/bundle_tree.hpp"
#include "ui_bundle/channel_state.hpp"

namespace corvane::ui_bundle_update {
namespace {

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

bool is_real_directory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

bool fsync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  fs::UniqueFd file(fd);
  return ::fsync(fd) == 0;
}

// Flushes every file and folder of the tree, so the tree a rename publishes is on disk whole.
Status sync_tree(const std::filesystem::path& root) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const auto status = it->symlink_status(error);
    if (error) break;
    const bool is_directory = std::filesystem::is_directory(status);
    if ((is_directory || std::filesystem::is_regular_file(status)) &&
        !fsync_path(it->path(), is_directory ? O_DIRECTORY : 0)) {
      return Error("sync " + it->path().string() + ": " + std::strerror(errno));
    }
  }
  if (error) return Error("sync " + root.string() + ": " + error.message());
  if (!fsync_path(root, O_DIRECTORY)) return Error("sync " + root.string() + ": " + std::strerror(errno));
  return {};
}

void notify(const SwapObserver& observer, SwapStep step) {
  if (observer) observer(step);
}

// The parked-backup swap, for file systems without an exchanging rename.
Status replace_by_parking(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const auto name = destination.filename().string();
  const auto backup = destination.parent_path() / ("." + (name.empty() ? std::string("bundle") : name) + ".bak");
  discard_dir(backup);
  std::error_code error;
  if (path_exists(destination)) {
    std::filesystem::rename(destination, backup, error);
    if (error) return Error("park current live: " + error.message());
  }
  std::filesystem::rename(source, destination, error);
  if (error) {
    std::error_code ignored;
    if (path_exists(backup)) std::filesystem::rename(backup, destination, ignored);
    return Error("atomic swap failed, current bundle kept: " + error.message());
  }
  discard_dir(backup);
  return {};
}

void write_state_quietly(const std::filesystem::path& data_dir, const ChannelState& state) {
  // The next start decides from whichever state file is on disk.
  (void)write_state(data_dir, state);
}

nlohmann::json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

void roll_back(const std::filesystem::path& data_dir, ChannelState state) {
  const ChannelPaths paths(data_dir);
  discard_dir(paths.live());
  discard_dir(paths.live_next());
  discard_dir(paths.staging());
  const auto discarded_git_sha = state.live_git_sha;
  const auto discarded_tree_sha256 = state.live_tree_sha256;
  if (discarded_git_sha && discarded_tree_sha256) {
    state.remember_rolled_back({*discarded_git_sha, *discarded_tree_sha256});
  }
  state.live_git_sha.reset();
  state.live_tree_sha256.reset();
  state.schema = 1;
  state.awaiting_first_paint = state.live_boot_attempted = state.rollback = false;
  write_state_quietly(data_dir, state);
  emit("ui_bundle_rollback", true, "swapped bundle failed first paint — reverted to shipped pin",
       {{"event", "ui_bundle_rollback"},
        {"discarded_git_sha", nullable(discarded_git_sha)},
        {"discarded_tree_sha256", nullable(discarded_tree_sha256)},
        {"restored", "shipped"}});
}

void promote_waiting_tree(const std::filesystem::path& data_dir, ChannelState& state) {
  const ChannelPaths paths(data_dir);
  const auto fail = [&](const std::string& message, const std::string& reason) {
    emit("ui_bundle_verify_failed", true, message, {{"event", "ui_bundle_verify_failed"}, {"error", reason}});
    discard_dir(paths.live_next());
  };
  const auto pin = read_pin_file(paths.live_next());
  if (!pin) return fail("live.next discarded (not a complete verified tree)", "live.next missing PIN.json or malformed");
  auto verified = verify_staged_tree(paths.live_next(), *pin);
  if (!verified) return fail("live.next discarded (not a complete verified tree)", verified.error().message);
  if (!ui_bundle::bundle_is_valid(paths.live_next())) {
    return fail("live.next discarded (not a complete verified tree)", "live.next bundle_is_valid failed after SHA match");
  }
  auto promoted = atomic_replace_dir(paths.live_next(), paths.live());
  if (!promoted) return fail("live.next promote failed — keeping current", promoted.error().message);
  state.live_git_sha = pin->git_sha;
  state.live_tree_sha256 = pin->tree_sha256;
  state.awaiting_first_paint = true;
  state.live_boot_attempted = false;
  write_state_quietly(data_dir, state);
}

// Live is served only while it still hashes to its own pin and to the identity the channel
// state recorded when it was put there: a file edited or planted since then is not served.
Status check_live_tree(const std::filesystem::path& live, const ChannelState& state) {
  if (!ui_bundle::bundle_is_valid(live)) return Error("not a valid bundle");
  const auto pin = read_pin_file(live);
  if (state.live_tree_sha256 && *state.live_tree_sha256 != pin->tree_sha256) {
    return Error("pin does not match the recorded live_tree_sha256");
  }
  auto verified = verify_staged_tree(live, *pin);
  if (!verified) return std::move(verified).error();
  return {};
}

}  // namespace

Status atomic_replace_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const SwapObserver& observer) {
  if (!is_real_directory(source)) return Error("swap source missing: " + source.string());
  const auto parent = destination.parent_path();
  if (parent.empty()) return Error("swap dest has no parent: " + destination.string());
  auto created = fs::create_private_dirs(parent);
  if (!created) return Error("swap parent: " + created.error().message);
  auto synced = sync_tree(source);
  if (!synced) return Error("atomic swap failed, current bundle kept: " + synced.error().message);
  notify(observer, SwapStep::SourceSynced);

  if (!path_exists(destination)) {
    std::error_code error;
    std::filesystem::rename(source, destination, error);
    if (error) return Error("atomic swap failed, current bundle kept: " + error.message());
  } else if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      return Error(std::string("atomic swap failed, current bundle kept: ") + std::strerror(errno));
    }
    auto parked = replace_by_parking(source, destination);
    if (!parked) return parked;
  }
  fsync_path(parent, O_DIRECTORY);
  notify(observer, SwapStep::Exchanged);
  // After an exchange the old tree sits at the source path.
  discard_dir(source);
  fsync_path(parent, O_DIRECTORY);
  notify(observer, SwapStep::OldDiscarded);
  return {};
}

UpdateOutcome apply_verified_update(const std::filesystem::path& staging, const UiPin& pin,
                                    const std::filesystem::path& data_dir, bool live_in_use) {
  auto verified = verify_staged_tree(staging, pin);
  if (!verified) {
    auto actual = tree_sha256(staging);
    discard_dir(staging);
    emit("ui_bundle_verify_failed", true,
         "verification failed — staging discarded, current bundle kept (no partial swap)",
         {{"event", "ui_bundle_verify_failed"},
          {"expected_tree_sha256", pin.tree_sha256},
          {"actual_tree_sha256", actual ? actual->tree_sha256 : std::string("unreadable")},
          {"error", verified.error().message}});
    return UpdateOutcome::VerificationFailed;
  }
  auto written = fs::write_file_atomic(staging / "PIN.json", pin_json(pin));
  if (!written) {
    discard_dir(staging);
    emit("ui_bundle_verify_failed", true, "could not write PIN.json — staging discarded, current kept",
         {{"event", "ui_bundle_verify_failed"}, {"error", "write PIN.json: " + written.error().message}});
    return UpdateOutcome::Failed;
  }
  const ChannelPaths paths(data_dir);
  const auto destination = live_in_use ? paths.live_next() : paths.live();
  auto swapped = atomic_replace_dir(staging, destination);
  if (!swapped) {
    discard_dir(staging);
    emit("ui_bundle_verify_failed", true, "atomic swap failed — staging discarded, current kept",
         {{"event", "ui_bundle_verify_failed"}, {"error", swapped.error().message}});
    return UpdateOutcome::Failed;
  }
  auto state = read_state(data_dir);
  state.schema = 1;
  state.live_git_sha = pin.git_sha;
  state.live_tree_sha256 = pin.tree_sha256;
  state.awaiting_first_paint = true;
  state.live_boot_attempted = state.rollback = false;
  write_state_quietly(data_dir, state);
  emit("ui_bundle_updated", false, "verified pin staged for next boot",
       {{"event", "ui_bundle_updated"},
        {"git_sha", pin.git_sha},
        {"bundle_hash", pin.bundle_hash},
        {"tree_sha256", verified->tree_sha256},
        {"files", verified->files},
        {"bytes", verified->bytes},
        {"applies_on", live_in_use ? "next_boot_via_live.next" : "next_boot"}});
  return UpdateOutcome::Updated;
}

std::optional<std::filesystem::path> apply_boot_channel_state(const std::filesystem::path& data_dir) {
  const ChannelPaths paths(data_dir);
  if (!is_real_directory(paths.live()) && ui_bundle::bundle_is_valid(paths.live_backup())) {
    std::error_code ignored;
    std::filesystem::rename(paths.live_backup(), paths.live(), ignored);
  }
  auto state = read_state(data_dir);
  if (state.awaiting_first_paint && state.live_boot_attempted) {
    mark_first_paint_failed(data_dir);
    state = read_state(data_dir);
  }
  if (state.rollback) {
    roll_back(data_dir, std::move(state));
    return std::nullopt;
  }
  if (is_real_directory(paths.live_next())) promote_waiting_tree(data_dir, state);

  if (!path_exists(paths.live())) return std::nullopt;
  auto checked = check_live_tree(paths.live(), state);
  if (!checked) {
    CORVANE_LOG_WARN(kLogTarget, "[UiBundle] live tree present but invalid — boot will use shipped pin ({})",
                     checked.error().message);
    return std::nullopt;
  }
  if (state.awaiting_first_paint && !state.live_boot_attempted) {
    state.live_boot_attempted = true;
    write_state_quietly(data_dir, state);
  }
  return paths.live();
}

void note_boot_paint_ok(const std::filesystem::path& data_dir, PaintedTree painted) {
  if (painted != PaintedTree::Live) return;
  auto state = read_state(data_dir);
  if (!state.awaiting_first_paint) return;
  state.awaiting_first_paint = state.live_boot_attempted = state.rollback = false;
  auto written = write_state(data_dir, state);
  if (!written) {
    CORVANE_LOG_ERROR(kLogTarget, "[UiBundle] failed to persist first-paint OK: {}", written.error().message);
  }
}

void mark_first_paint_failed(const std::filesystem::path& data_dir) {
  auto state = read_state(data_dir);
  if (!state.awaiting_first_paint) return;
  state.rollback = true;
  auto written = write_state(data_dir, state);
  if (!written) {
    CORVANE_LOG_ERROR(kLogTarget, "[UiBundle] failed to persist rollback flag: {}", written.error().message);
  }
}

bool rollback_swapped_bundle_now(const std::filesystem::path& data_dir) {
  mark_first_paint_failed(data_dir);
  if (apply_boot_channel_state(data_dir)) return false;
  return !path_exists(ChannelPaths(data_dir).live());
}

bool is_rolled_back_pin(const std::filesystem::path& data_dir, const UiPin& pin) {
  return read_state(data_dir).was_rolled_back(pin);
}

std::optional<UiPin> pin_from_release_frontend(std::string_view git_sha, std::string_view bundle_hash,
                                               const std::optional<std::string>& tree_sha256,
                                               std::string_view production_web_origin) {
  if (!tree_sha256 || ascii::is_blank(*tree_sha256)) return std::nullopt;
  UiPin pin{std::string(ascii::trim(git_sha)), std::string(ascii::trim(bundle_hash)),
            std::string(ascii::trim(*tree_sha256)), std::string(production_web_origin), std::nullopt};
  if (!pin.is_well_formed()) return std::nullopt;
  return pin;
}

void emit(std::string_view event, bool is_error, std::string_view message, const nlohmann::json& data) {
  const std::string beacon = "[UiBundle] " + std::string(event) + " " + std::string(message);
  if (is_error) {
    CORVANE_LOG_ERROR(kLogTarget, "{} {}", beacon, data.dump());
    diagnostic_log::log("error", "system", beacon, data);
    logging::append_panic_line_sync(beacon);
  } else {
    CORVANE_LOG_INFO(kLogTarget, "{} {}", beacon, data.dump());
    diagnostic_log::log("info", "system", beacon, data);
  }
}

}  // namespace corvane::ui_bundle_update

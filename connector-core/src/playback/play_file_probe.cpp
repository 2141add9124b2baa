#include "playback/play_file_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/network_volume.hpp"
#include "logging/logging.hpp"
#include "state/app_state_lock.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::commands {
namespace {

constexpr std::string_view kPlayFileProbeTarget = "corvane_connector_core::play_local_file";
constexpr std::size_t kMaxSourcesFileBytes = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> parse_delay(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view value(text);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t parsed = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return parsed;
}

void verification_delay(const std::string& path) {
  const char* verify = std::getenv("CORVANE_IPC_VERIFY");
  const char* slow_path = std::getenv("CORVANE_VERIFY_SLOW_FILE_PATH");
  if (verify == nullptr || std::string_view(verify) != "1" || slow_path == nullptr || path != slow_path) return;
  const auto delay = parse_delay(std::getenv("CORVANE_VERIFY_FILE_PROBE_DELAY_MS"));
  if (delay && *delay != 0) std::this_thread::sleep_for(std::chrono::milliseconds(*delay));
}

std::string permission_marker(const std::string& path) {
  nlohmann::ordered_json marker;
  marker["file_path"] = path;
  marker["kind"] = "fda_permission_required";
  return marker.dump();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Result<PlayFileProbe> probe_play_file(const std::string& path) {
  verification_delay(path);
  const auto started = Clock::now();
  PlayFileProbe probe;
  struct stat before {};
  probe.exists = ::stat(path.c_str(), &before) == 0;
  // Non-blocking, so that a FIFO at the path cannot hold the probe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return fail(fmt::format("File not found: {}", path));
    if (error == EACCES || error == EPERM) return fail(permission_marker(path));
    return fail(fmt::format("File access error: {} (os error {})", std::strerror(error), error));
  }
  struct stat opened {};
  const bool described = ::fstat(fd, &opened) == 0;
  ::close(fd);
  if (!described) return fail(fmt::format("File access error: {}", std::strerror(errno)));
  if (!S_ISREG(opened.st_mode)) return fail(fmt::format("Not a regular file: {}", path));
  probe.readable = true;
  probe.size_bytes = static_cast<std::uint64_t>(opened.st_size);
  probe.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return probe;
}

Result<PlayFileProbe> probe_play_file_with_remount(const std::string& path, playback::ShareRemount* remount) {
  const auto deadline = Clock::now() + kWakeRetryDeadline;
  for (;;) {
    auto probe = probe_play_file(path);
    if (probe) return probe;
    const std::string& error = probe.error().message;
    if (!play_probe_error_is_remount_candidate(path, error) || Clock::now() >= deadline) return probe;
    // Without a way to remount, probing again cannot change the answer.
    if (remount == nullptr) return probe;
    CORVANE_LOG_INFO(kPlayFileProbeTarget, "[play_local_file] network share unreachable \u2014 attempting play-time wake for {}", path);
    if (remount->attempt_play_time_remount_for_file(path)) continue;
    if (Clock::now() >= deadline) return probe;
    std::this_thread::sleep_for(kRemountFailurePause);
  }
}

std::optional<Result<PlayFileProbe>> probe_play_file_with_remount_bounded(const std::string& path,
                                                                          playback::ShareRemount* remount,
                                                                          playback::SharedState state) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<PlayFileProbe>> result;  // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, path, remount, state = std::move(state)] {
    auto result = probe_play_file_with_remount(path, remount);
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(result));
    }
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, kBoundedProbeLimit, [&] { return shared->result.has_value(); })) {
    return std::nullopt;
  }
  return std::move(shared->result);
}

bool play_probe_error_is_remount_candidate(std::string_view path, std::string_view error) {
  if (contains(error, "fda_permission_required")) return false;
  if (!network_volume::is_network_volume_path(path)) return false;
  return contains(error, "File not found") || contains(error, "File access error") ||
         contains(error, "source_offline") || contains(error, "network_share_unreachable") ||
         contains(error, "not_found");
}

std::string classify_play_local_file_error(std::string_view path, std::string_view error) {
  const bool unc = path.size() >= 2 && (path.starts_with("//") || path.starts_with("\\\\"));
  if (unc && (contains(error, "os error 3") || contains(error, "os error 53") || contains(error, "os error 67"))) {
    return "network_share_unreachable";
  }
  return std::string(error);
}

std::vector<std::filesystem::path> library_source_paths() {
  std::vector<std::filesystem::path> paths;
  std::ifstream in(auth::app_support_dir() / "library_sources.json", std::ios::binary);
  if (!in) return paths;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse_strict(text.str(), kMaxSourcesFileBytes);
  if (!parsed || !parsed->is_object()) return paths;
  const auto sources = parsed->find("sources");
  if (sources == parsed->end() || !sources->is_array()) return paths;
  for (const auto& source : *sources) {
    if (!source.is_object()) continue;
    const auto path = source.find("path");
    if (path != source.end() && path->is_string() && !path->get<std::string>().empty()) {
      paths.emplace_back(path->get<std::string>());
    }
  }
  return paths;
}

bool is_inside_library_sources(const std::filesystem::path& path, const std::vector<std::filesystem::path>& sources) {
  if (!path.is_absolute()) return false;
  const auto normal = path.lexically_normal();
  for (const auto& source : sources) {
    if (!source.is_absolute()) continue;
    auto root = source.lexically_normal();
    if (!root.has_filename()) root = root.parent_path();
    auto candidate = normal.begin();
    bool inside = true;
    for (const auto& part : root) {
      if (candidate == normal.end() || *candidate != part) {
        inside = false;
        break;
      }
      ++candidate;
    }
    if (inside && candidate != normal.end()) return true;
  }
  return false;
}

std::optional<std::string> outside_library_error(const std::string& path,
                                                 const std::vector<std::filesystem::path>& sources) {
  if (!is_inside_library_sources(path, sources)) return fmt::format(fmt::runtime(kOutsideLibraryText), path);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  std::vector<std::filesystem::path> real_sources;
  for (const auto& source : sources) {
    char real_source[PATH_MAX];
    real_sources.emplace_back(::realpath(source.c_str(), real_source) != nullptr ? real_source : source.string());
  }
  if (!is_inside_library_sources(resolved, real_sources)) return fmt::format(fmt::runtime(kOutsideLibraryText), path);
  return std::nullopt;
}

}  // namespace corvane::commands

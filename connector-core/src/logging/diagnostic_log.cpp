#include "logging/diagnostic_log.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/time.hpp"
#include "logging/log_files.hpp"
#include "state/app_support_dir.hpp"

namespace corvane::diagnostic_log {
namespace {

constexpr std::string_view kFileName = "corvane-diagnostic.jsonl";

void append_to_path(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) (void)fs::create_private_dirs(path.parent_path());
  Result<int> opened = fs::open_append_no_follow(path, fs::FileMode::Private);
  if (!opened) return;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  (void)logging::write_all(*opened, line);
  ::close(*opened);
}

}  // namespace

std::filesystem::path log_path() {
  return auth::user_data_dir().value_or(logging::private_runtime_dir()) / kFileName;
}

std::filesystem::path rotated_path(const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  if (stem.empty()) stem = "corvane-diagnostic";
  std::string extension = path.extension().string();
  extension = extension.empty() ? std::string("jsonl") : extension.substr(1);
  return path.parent_path() / (stem + ".1." + extension);
}

std::string format_event(std::string_view timestamp, std::string_view level,
                         std::string_view category, std::string_view message,
                         const nlohmann::json* payload) {
  try {
    nlohmann::json event = nlohmann::json::object();
    event["ts"] = timestamp;
    event["level"] = level;
    event["cat"] = category;
    event["msg"] = message;
    if (payload != nullptr) event["data"] = *payload;
    // A stray invalid byte in a file name must not cost the whole event.
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

DiagWriter::DiagWriter(std::filesystem::path path) : file_(std::move(path)) {}

void DiagWriter::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  Status written = file_.append(
      line, [](std::uintmax_t size_on_disk, std::size_t) { return size_on_disk >= kRotateAtBytes; },
      [](const std::filesystem::path& current) {
        std::error_code ignored;
        std::filesystem::rename(current, rotated_path(current), ignored);
      });
  if (!written) {
    std::fprintf(stderr, "[diagnostic_log] write failed: %s\n", written.error().message.c_str());
  }
}

DiagnosticLog::DiagnosticLog(std::filesystem::path path)
    : path_(path), writer_(DiagWriter(std::move(path))) {}

void DiagnosticLog::write_event(std::string_view level, std::string_view category,
                                std::string_view message, const nlohmann::json* payload) {
  const std::string line =
      format_event(time::rfc3339_local_millis(std::chrono::system_clock::now()), level, category,
                   message, payload);
  auto writer = writer_.lock();
  // A writer that failed half-way stays silent for the rest of the process.
  if (writer.was_poisoned()) return;
  writer->write_line(line);
}

void DiagnosticLog::log(std::string_view level, std::string_view category,
                        std::string_view message) {
  write_event(level, category, message, nullptr);
}

void DiagnosticLog::log(std::string_view level, std::string_view category,
                        std::string_view message, const nlohmann::json& payload) {
  write_event(level, category, message, &payload);
}

void DiagnosticLog::write_raw_line(std::string_view text) {
  auto writer = writer_.lock();
  if (writer.was_poisoned()) return;
  writer->write_line(text);
}

void DiagnosticLog::log_panic_sync(std::string_view payload,
                                   std::optional<std::string_view> location,
                                   std::string_view thread, std::string_view backtrace) {
  std::string line;
  try {
    nlohmann::json data = nlohmann::json::object();
    data["backtrace"] = backtrace;
    data["location"] = location ? nlohmann::json(*location) : nlohmann::json(nullptr);
    data["payload"] = payload;
    data["thread"] = thread;
    line = format_event(time::rfc3339_local_millis(std::chrono::system_clock::now()), "error",
                        "system", "panic", &data);
  } catch (...) {
    return;
  }
  if (line.empty()) return;
  // The path never changes after construction, so the writer's lock is not needed for it.
  append_to_path(path_, line);
}

std::vector<std::filesystem::path> DiagnosticLog::get_all_log_paths() const {
  std::vector<std::filesystem::path> paths{path_};
  std::error_code error;
  const std::filesystem::path older = rotated_path(path_);
  if (std::filesystem::exists(older, error)) paths.push_back(older);
  return paths;
}

bool DiagnosticLog::log_if_new(KeySet& set, std::string_view key, std::string_view level,
                               std::string_view category, std::string_view message,
                               const nlohmann::json* payload) {
  {
    auto keys = set.lock();
    // A poisoned set never suppresses: a repeated line is better than a lost one.
    if (!keys.was_poisoned()) {
      if (keys->contains(key)) return false;
      keys->emplace(key);
    }
  }
  write_event(level, category, message, payload);
  return true;
}

bool DiagnosticLog::log_device_if_new(std::string_view device_key, std::string_view message,
                                      const nlohmann::json* payload) {
  return log_if_new(known_devices_, device_key, "info", "discovery", message, payload);
}

void DiagnosticLog::log_lost_devices_quiet(const std::set<std::string>& seen_now) {
  auto keys = known_devices_.lock();
  if (keys.was_poisoned()) return;
  std::erase_if(*keys, [&](const std::string& key) { return !seen_now.contains(key); });
}

bool DiagnosticLog::log_nas_offline_if_new(std::string_view address, std::string_view message,
                                           const nlohmann::json* payload) {
  return log_if_new(known_offline_ips_, address, "warn", "library", message, payload);
}

void DiagnosticLog::log_nas_online(std::string_view address) {
  auto addresses = known_offline_ips_.lock();
  if (addresses.was_poisoned()) return;
  auto found = addresses->find(address);
  if (found == addresses->end()) return;
  addresses->erase(found);
  write_event("info", "library", "NAS back online: " + std::string(address), nullptr);
}

bool DiagnosticLog::log_hog_transient_if_new(std::string_view device_key,
                                             std::string_view message,
                                             const nlohmann::json* payload) {
  return log_if_new(hog_transient_logged_, device_key, "warn", "format", message, payload);
}

bool DiagnosticLog::log_hog_unsupported_if_new(std::string_view device_key,
                                               std::string_view message,
                                               const nlohmann::json* payload) {
  return log_if_new(hog_unsupported_logged_, device_key, "warn", "format", message, payload);
}

DiagnosticLog& process_log() {
  // Never destroyed: events may still be written by threads and static destructors at exit.
  static auto* instance = new DiagnosticLog(log_path());
  return *instance;
}

void log(std::string_view level, std::string_view category, std::string_view message) {
  process_log().log(level, category, message);
}
void log(std::string_view level, std::string_view category, std::string_view message,
         const nlohmann::json& payload) {
  process_log().log(level, category, message, payload);
}
void info(std::string_view category, std::string_view message) {
  process_log().log("info", category, message);
}
void info(std::string_view category, std::string_view message, const nlohmann::json& payload) {
  process_log().log("info", category, message, payload);
}
void error(std::string_view category, std::string_view message) {
  process_log().log("error", category, message);
}
void error(std::string_view category, std::string_view message, const nlohmann::json& payload) {
  process_log().log("error", category, message, payload);
}
void write_raw_line(std::string_view text) { process_log().write_raw_line(text); }
void log_panic_sync(std::string_view payload, std::optional<std::string_view> location,
                    std::string_view thread, std::string_view backtrace) {
  process_log().log_panic_sync(payload, location, thread, backtrace);
}
std::vector<std::filesystem::path> get_all_log_paths() { return process_log().get_all_log_paths(); }
bool log_device_if_new(std::string_view device_key, std::string_view message,
                       const nlohmann::json* payload) {
  return process_log().log_device_if_new(device_key, message, payload);
}
void log_lost_devices_quiet(const std::set<std::string>& seen_now) {
  process_log().log_lost_devices_quiet(seen_now);
}
bool log_nas_offline_if_new(std::string_view address, std::string_view message,
                            const nlohmann::json* payload) {
  return process_log().log_nas_offline_if_new(address, message, payload);
}
void log_nas_online(std::string_view address) { process_log().log_nas_online(address); }
bool log_hog_transient_if_new(std::string_view device_key, std::string_view message,
                              const nlohmann::json* payload) {
  return process_log().log_hog_transient_if_new(device_key, message, payload);
}
bool log_hog_unsupported_if_new(std::string_view device_key, std::string_view message,
                                const nlohmann::json* payload) {
  return process_log().log_hog_unsupported_if_new(device_key, message, payload);
}

}  // namespace corvane::diagnostic_log

#pragma once
// The structured diagnostic log: one JSON event ("beacon") per line in
// "corvane-diagnostic.jsonl", written by both programs into the same file and moved aside to
// one older generation ("corvane-diagnostic.1.jsonl") once it holds 5,000,000 bytes.
//
// Each line holds, in byte order of its keys: "cat", "data" (only when a payload is given),
// "level", "msg", "ts" (local time, RFC 3339, three fractional digits, numeric offset).
// Nothing here fails towards the caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/poison_mutex.hpp"
#include "logging/shared_log_file.hpp"

namespace corvane::diagnostic_log {

inline constexpr std::uintmax_t kRotateAtBytes = 5'000'000;

// "corvane-diagnostic.jsonl" in the user's data directory (`auth::user_data_dir()`), whatever
// CORVANE_SUPPORT_DIR says; in logging::private_runtime_dir() without a home directory.
std::filesystem::path log_path();

// The older generation: the stem, ".1.", the extension ("corvane-diagnostic" and "jsonl" when
// the path lacks them).
std::filesystem::path rotated_path(const std::filesystem::path& path);

// The one writer of a log file in a process.
class DiagWriter {
 public:
  explicit DiagWriter(std::filesystem::path path);
  const std::filesystem::path& path() const { return file_.path(); }
  // Rotates when the file on disk holds kRotateAtBytes or more, then appends `text` and a line
  // feed. An open failure is reported on standard error; the line is lost.
  void write_line(std::string_view text);

 private:
  logging::SharedLogFile file_;
};

// A diagnostic log file with its writer and once-per-run sets. The process writes through one
// (`process_log()`); tests make their own on a file of their choosing.
class DiagnosticLog {
 public:
  explicit DiagnosticLog(std::filesystem::path path);
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void log(std::string_view level, std::string_view category, std::string_view message);
  void log(std::string_view level, std::string_view category, std::string_view message,
           const nlohmann::json& payload);
  void write_raw_line(std::string_view text);
  // Never waits for the writer: for a panicking thread, which may hold it.
  void log_panic_sync(std::string_view payload, std::optional<std::string_view> location,
                      std::string_view thread, std::string_view backtrace);
  std::vector<std::filesystem::path> get_all_log_paths() const;

  bool log_device_if_new(std::string_view device_key, std::string_view message,
                         const nlohmann::json* payload = nullptr);
  void log_lost_devices_quiet(const std::set<std::string>& seen_now);
  bool log_nas_offline_if_new(std::string_view address, std::string_view message,
                              const nlohmann::json* payload = nullptr);
  void log_nas_online(std::string_view address);
  bool log_hog_transient_if_new(std::string_view device_key, std::string_view message,
                                const nlohmann::json* payload = nullptr);
  bool log_hog_unsupported_if_new(std::string_view device_key, std::string_view message,
                                  const nlohmann::json* payload = nullptr);

 private:
  using KeySet = PoisonMutex<std::set<std::string, std::less<>>>;

  void write_event(std::string_view level, std::string_view category, std::string_view message,
                   const nlohmann::json* payload);
  bool log_if_new(KeySet& set, std::string_view key, std::string_view level,
                  std::string_view category, std::string_view message,
                  const nlohmann::json* payload);

  const std::filesystem::path path_;
  PoisonMutex<DiagWriter> writer_;
  KeySet known_devices_;
  KeySet known_offline_ips_;
  KeySet hog_transient_logged_;
  KeySet hog_unsupported_logged_;
};

// The process's log at `log_path()`, created on first use.
DiagnosticLog& process_log();

// The process log's operations.
void log(std::string_view level, std::string_view category, std::string_view message);
void log(std::string_view level, std::string_view category, std::string_view message,
         const nlohmann::json& payload);
void info(std::string_view category, std::string_view message);
void info(std::string_view category, std::string_view message, const nlohmann::json& payload);
void error(std::string_view category, std::string_view message);
void error(std::string_view category, std::string_view message, const nlohmann::json& payload);
void write_raw_line(std::string_view text);
void log_panic_sync(std::string_view payload, std::optional<std::string_view> location,
                    std::string_view thread, std::string_view backtrace);
std::vector<std::filesystem::path> get_all_log_paths();
bool log_device_if_new(std::string_view device_key, std::string_view message,
                       const nlohmann::json* payload = nullptr);
void log_lost_devices_quiet(const std::set<std::string>& seen_now);
bool log_nas_offline_if_new(std::string_view address, std::string_view message,
                            const nlohmann::json* payload = nullptr);
void log_nas_online(std::string_view address);
bool log_hog_transient_if_new(std::string_view device_key, std::string_view message,
                              const nlohmann::json* payload = nullptr);
bool log_hog_unsupported_if_new(std::string_view device_key, std::string_view message,
                                const nlohmann::json* payload = nullptr);

// One event line as the writer writes it (without the line feed); empty when it cannot be
// serialised.
std::string format_event(std::string_view timestamp, std::string_view level,
                         std::string_view category, std::string_view message,
                         const nlohmann::json* payload);

}  // namespace corvane::diagnostic_log

#include "logging/logging.hpp"
#include "logging/log_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "state/app_support_dir.hpp"
#include "diagnostics/startup_timing.hpp"
#include "common/fs.hpp"
#include "logging/connector_log_sink.hpp"
#include "logging/shared_log_file.hpp"
#include "logging/tracing_bridge.hpp"

namespace corvane::logging {

namespace {

constexpr std::string_view kUnknownTag = "[unknown:0]";

// The process's one log: every thread writes through it, panicking threads and static
// destructors included, so it is the process's and no program object's.
struct ProcessLog {
  // Set once, before `tag_set` is published; read without a lock (also from panicking threads).
  char tag_buffer[48]{};
  std::size_t tag_length = 0;
  std::atomic<bool> tag_set{false};
  std::atomic<bool> logger_start_claimed{false};
  // Never destroyed: lines may still be written by threads and static destructors at exit.
  std::atomic<spdlog::logger*> active_logger{nullptr};
  // The tag reader's repeated "MPEG: Using bitrate" warning reaches the log once per scan
  // walk; the others are counted.
  std::atomic<bool> mpeg_bitrate_emitted{false};
  std::atomic<std::uint64_t> mpeg_bitrate_suppressed{0};
};
constinit ProcessLog process_log;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The level filter: info and above, two noisy targets only at warn and above.
Level max_level_for(std::string_view target) {
  if (target.starts_with(kMdnsDaemonTarget) || target.starts_with(kTagReaderTarget)) {
    return Level::Warn;
  }
  return Level::Info;
}

void set_process_tag(bool is_service) {
  if (process_log.tag_set.load(std::memory_order_acquire)) return;
  const auto written = fmt::format_to_n(process_log.tag_buffer, sizeof process_log.tag_buffer, "[{}:{}]",
                                        is_service ? "service" : "gui", ::getpid());
  process_log.tag_length = std::min(written.size, sizeof process_log.tag_buffer);
  process_log.tag_set.store(true, std::memory_order_release);
}

// Source files are shown relative to the source tree, as the build gives them.
std::string_view relative_source_file(std::string_view file) {
  for (const std::string_view root : {CORVANE_SOURCE_ROOT "/", CORVANE_SOURCE_ROOT_FROM_BUILD "/"}) {
    if (file.starts_with(root)) {
      file.remove_prefix(root.size());
      break;
    }
  }
  return file;
}

// The tag reader warns about the MPEG bitrate for every such file of a scan; one line per
// scan walk says enough.
bool is_repeated_tag_reader_warning(std::string_view target, std::string_view message) {
  if (!target.starts_with(kTagReaderTarget) ||
      message.find("MPEG: Using bitrate") == std::string_view::npos) {
    return false;
  }
  if (!process_log.mpeg_bitrate_emitted.exchange(true)) return false;
  process_log.mpeg_bitrate_suppressed.fetch_add(1);
  return true;
}

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::info);
  sink->set_formatter(std::make_unique<ProcessAwareFormatter>());
  return sink;
}

void install(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
  auto* logger = new spdlog::logger("corvane", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::trace);
  process_log.active_logger.store(logger, std::memory_order_release);
}

}  // namespace

std::filesystem::path private_runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return std::filesystem::path(runtime) / "corvane";
  return auth::app_support_dir();
}

std::filesystem::path log_dir() {
  if (auto dir = auth::user_log_dir()) return *std::move(dir);
  return private_runtime_dir() / "logs";
}

std::filesystem::path active_connector_log_path() { return log_dir() / kActiveLogFileName; }

std::filesystem::path primary_log_path() { return log_dir() / kPrimaryLogFileName; }

std::pair<std::uint32_t, std::uint32_t> connector_log_sort_key(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == kActiveLogFileName) return {0, 0};
  if (name == kPrimaryLogFileName) return {0, 1};
  if (auto number = rotated_file_number(name, kBaseName)) return {1, *number};
  return {2, 0};
}

std::vector<std::filesystem::path> list_connector_log_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  const std::string rotated_prefix = std::string(kBaseName) + "_r";
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return files;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name == kPrimaryLogFileName ||
        (name.starts_with(rotated_prefix) && name.ends_with(".log"))) {
      files.push_back(it->path());
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const auto& left, const auto& right) {
    return connector_log_sort_key(left) < connector_log_sort_key(right);
  });
  return files;
}

std::string_view process_tag() {
  if (!process_log.tag_set.load(std::memory_order_acquire)) return kUnknownTag;
  return std::string_view(process_log.tag_buffer, process_log.tag_length);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void process_aware_format(std::string& out, std::chrono::system_clock::time_point at,
                          const Record& record) {
  const auto since_epoch = at.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&whole, &local);
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  out.append(process_tag());
  fmt::format_to(std::back_inserter(out), " [{}.{:06} {}{:02}:{:02}] {} [{}] {}:{}: {}", stamp,
                 micros, offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60,
                 level_name(record.level), record.target.empty() ? "<unnamed>" : record.target,
                 record.file.empty() ? "<unnamed>" : relative_source_file(record.file),
                 record.line, record.message);
}

bool enabled(Level level, std::string_view target) {
  if (process_log.active_logger.load(std::memory_order_acquire) == nullptr) return false;
  return level <= max_level_for(target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::source_location where) {
  spdlog::logger* logger = process_log.active_logger.load(std::memory_order_acquire);
  if (logger == nullptr || level > max_level_for(target)) return;
  if (is_repeated_tag_reader_warning(target, message)) return;
  const std::string target_text(target);
  const spdlog::source_loc location(where.file_name(), static_cast<int>(where.line()),
                                    target_text.c_str());
  logger->log(location, to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

void init_rotating_logger_inner(const std::filesystem::path& dir, std::string_view base_name,
                                bool is_service, bool keep_handle) {
  if (process_log.logger_start_claimed.exchange(true)) return;
  (void)fs::create_private_dirs(dir);
  set_process_tag(is_service);

  Result<std::shared_ptr<ConnectorLogSink>> file_sink =
      ConnectorLogSink::open(dir, base_name, kRotateAtBytes, kRotatedFilesKept);
  if (file_sink) {
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{*file_sink};
    if (keep_handle) sinks.push_back(make_stderr_sink());
    install(std::move(sinks));
    write(Level::Info, kTarget,
          fmt::format("[logging] rotating file logger \u2192 {}/{}_rCURRENT.log (50 MB cap, {} "
                      "rotated files)",
                      dir.string(), base_name, kRotatedFilesKept));
    (void)boot_e4_timing::boot_start();
    tracing_bridge::init();
    return;
  }

  install({make_stderr_sink()});
  (void)boot_e4_timing::boot_start();
  tracing_bridge::init();
  std::fprintf(stderr,
               "[logging] cannot start the rotating file logger (%s); using the fallback logger "
               "on standard error\n",
               file_sink.error().message.c_str());
}

void init_rotating_logger(const std::filesystem::path& dir, std::string_view base_name) {
  init_rotating_logger_inner(dir, base_name, /*is_service=*/true, /*keep_handle=*/false);
}

std::uint64_t end_mpeg_bitrate_walk() {
  process_log.mpeg_bitrate_emitted.store(false);
  return process_log.mpeg_bitrate_suppressed.exchange(0);
}

std::pair<bool, std::uint64_t> mpeg_bitrate_warnings() {
  return {process_log.mpeg_bitrate_emitted.load(), process_log.mpeg_bitrate_suppressed.load()};
}

void reset_for_tests() {
  process_log.active_logger.store(nullptr, std::memory_order_release);
  process_log.tag_set.store(false, std::memory_order_release);
  process_log.tag_length = 0;
  process_log.mpeg_bitrate_emitted.store(false);
  process_log.mpeg_bitrate_suppressed.store(0);
  process_log.logger_start_claimed.store(false);
}

void append_panic_line_sync(std::string_view text) {
  const std::filesystem::path path = active_connector_log_path();
  (void)fs::create_private_dirs(path.parent_path());
  Result<int> opened = fs::open_append_no_follow(path, fs::FileMode::Private);
  if (!opened) return;
  std::string line;
  line.reserve(process_tag().size() + text.size() + 2);
  line.append(process_tag()).append(" ").append(text).append("\n");
  (void)write_all(*opened, line);
  ::close(*opened);
}

}  // namespace corvane::logging

#include "logging/proxy_log.hpp"

#include <mutex>


#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::proxy {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::proxy";

logging::Level to_logging(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return logging::Level::Debug;
    case LogLevel::info: return logging::Level::Info;
    case LogLevel::warn: return logging::Level::Warn;
    case LogLevel::error: return logging::Level::Error;
  }
  return logging::Level::Info;
}

std::mutex& beacon_sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

BeaconSink& beacon_sink() {
  static BeaconSink sink;
  return sink;
}

}  // namespace

bool log_enabled(LogLevel level) { return logging::enabled(to_logging(level), kTarget); }

void log_line(LogLevel level, std::string_view text) {
  if (log_enabled(level)) logging::write(to_logging(level), kTarget, text);
}

void write_beacon(std::string_view level, std::string_view category, std::string_view message,
                  const nlohmann::json& data) {
  BeaconSink sink;
  {
    std::lock_guard lock(beacon_sink_mutex());
    sink = beacon_sink();
  }
  if (sink) {
    sink(level, category, message, data);
    return;
  }
  diagnostic_log::log(level, category, message, data);
}

void set_beacon_sink(BeaconSink sink) {
  std::lock_guard lock(beacon_sink_mutex());
  beacon_sink() = std::move(sink);
}

}  // namespace corvane::proxy

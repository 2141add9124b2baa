#pragma once
// The proxy's one way out to the text log and to the diagnostic beacons. Every line is
// already tagged by its caller ("[Proxy] ..."); nothing here ever receives a stream token.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::proxy {

enum class LogLevel { debug, info, warn, error };

bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);

// A structured diagnostic event: level and category texts, a message and a data object
// (written with its keys in ascending order).
void write_beacon(std::string_view level, std::string_view category, std::string_view message,
                  const nlohmann::json& data);

// Where beacons go instead of the diagnostic log, when set (tests record them).
using BeaconSink = std::function<void(std::string_view level, std::string_view category,
                                      std::string_view message, const nlohmann::json& data)>;
void set_beacon_sink(BeaconSink sink);

}  // namespace corvane::proxy

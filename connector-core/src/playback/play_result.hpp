#pragma once
// The records the play commands answer the web view with.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace corvane::play_result {

// The outcome of setting a renderer's transport URI during a play command.
struct SetAvTransportUriOutcome {
  std::string status;
  std::optional<std::string> detail;

  bool operator==(const SetAvTransportUriOutcome&) const = default;
};

// The answer of the local-file play command.
struct PlayLocalFileResult {
  bool success = false;
  // The stream URL handed to the renderer.
  std::string proxy_url;
  // The transport family used.
  std::string transport;
  std::optional<SetAvTransportUriOutcome> set_av_transport_uri;
  std::optional<std::string> stream_host;
  std::optional<std::string> error;
  std::optional<std::string> network_format_label;

  bool operator==(const PlayLocalFileResult&) const = default;
};

// {"status"} plus "detail" when present.
nlohmann::ordered_json to_json(const SetAvTransportUriOutcome& outcome);
// "success", "proxyUrl", "transport" always, then the optional keys when present, in order.
nlohmann::ordered_json to_json(const PlayLocalFileResult& result);
// Compact text; fails when a text is not valid UTF-8.
Result<std::string> to_json_text(const PlayLocalFileResult& result);

}  // namespace corvane::play_result

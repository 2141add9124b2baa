#include "playback/play_result.hpp"

#include <nlohmann/json.hpp>

namespace corvane::play_result {

nlohmann::ordered_json to_json(const SetAvTransportUriOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = outcome.status;
  if (outcome.detail) out["detail"] = *outcome.detail;
  return out;
}

nlohmann::ordered_json to_json(const PlayLocalFileResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = result.success;
  out["proxyUrl"] = result.proxy_url;
  out["transport"] = result.transport;
  if (result.set_av_transport_uri) out["setAvTransportUri"] = to_json(*result.set_av_transport_uri);
  if (result.stream_host) out["streamHost"] = *result.stream_host;
  if (result.error) out["error"] = *result.error;
  if (result.network_format_label) out["networkFormatLabel"] = *result.network_format_label;
  return out;
}

Result<std::string> to_json_text(const PlayLocalFileResult& result) {
  try {
    return to_json(result).dump();
  } catch (const nlohmann::ordered_json::exception& error) {
    return fail(error.what());
  }
}

}  // namespace corvane::play_result

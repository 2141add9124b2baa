#include "relay.hpp"

#include <algorithm>
#include <iterator>

#include "cloud.hpp"

namespace corvane::fake_cloud {

Relay& relay() {
  static Relay instance;
  return instance;
}

std::string Relay::take_mode() {
  const std::lock_guard lock(mutex_);
  if (modes_.empty()) return "ack";
  auto mode = modes_.front();
  modes_.pop_front();
  return mode;
}

void Relay::note_connection(const std::string& mode, bool authorised) {
  const std::lock_guard lock(mutex_);
  connections_.push_back({{"mode", mode}, {"authorised", authorised}});
}

void Relay::note_frame(nlohmann::ordered_json frame) {
  const auto arrived = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  if (frame.is_object() && frame.value("type", "") == "relay_token_register") {
    relay_tokens_[frame.value("machine_id", "")] = frame.value("relay_token", "");
  }
  if (frame.is_object() && frame.contains("correlation_id") && frame["correlation_id"].is_string()) {
    const auto sent = sent_at_.find(frame["correlation_id"].get<std::string>());
    if (sent != sent_at_.end()) {
      frame["relay_us"] = std::chrono::duration_cast<std::chrono::microseconds>(arrived - sent->second).count();
      sent_at_.erase(sent);
    }
  }
  frames_.push_back(std::move(frame));
}

std::optional<std::string> Relay::take_command(const std::string& machine) {
  const std::lock_guard lock(mutex_);
  auto& queue = commands_[machine];
  if (queue.empty()) return std::nullopt;
  auto command = std::move(queue.front());
  queue.pop_front();
  return command;
}

void Relay::note_sent(const std::string& text) {
  const auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("correlation_id") || !parsed["correlation_id"].is_string()) return;
  const std::lock_guard lock(mutex_);
  sent_at_[parsed["correlation_id"].get<std::string>()] = std::chrono::steady_clock::now();
}

Reply Relay::control(const Request& request) {
  const auto path = request.path();
  const std::lock_guard lock(mutex_);
  if (path == "/_control/relay") {
    static const char* const kModes[] = {"ack",        "no_ack",         "wrong_ack",  "ping", "close_4410",
                                         "close_no_frame", "stream_end", "500",        "stall"};
    const auto mode = request.query("mode");
    if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
      return json_reply(400, {{"error", "unknown relay mode " + mode}});
    }
    modes_.push_back(mode);
    return json_reply(200, {{"mode", mode}});
  }
  if (path == "/_control/relay/command") {
    nlohmann::ordered_json command{{"type", "transport_command"},
                                   {"command", request.query("command")},
                                   {"correlation_id", request.query("correlation_id")}};
    if (request.has_query("args")) {
      auto args = nlohmann::ordered_json::parse(request.query("args"), nullptr, false);
      if (args.is_discarded()) return json_reply(400, {{"error", "args is not JSON"}});
      command["args"] = std::move(args);
    }
    commands_[request.query("machine")].push_back(command.dump());
    return json_reply(200, {{"queued", command}});
  }
  if (path == "/_control/relay/raw") {
    commands_[request.query("machine")].push_back(request.query("text"));
    return json_reply(200, {{"queued", request.query("text")}});
  }
  if (path == "/_control/relay/seen") {
    return json_reply(200, {{"connections", connections_}, {"frames", frames_}, {"relay_tokens", relay_tokens_}});
  }
  return json_reply(404, {{"error", "not found"}});
}

}  // namespace corvane::fake_cloud

#include "relay.hpp"

#include <algorithm>
#include <chrono>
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
  frame_noted_.notify_all();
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

Reply Relay::forward(const Request& request) {
  const std::string origin = request.header("origin").empty() ? "*" : request.header("origin");
  const auto with_cors = [&](Reply reply) {
    reply.headers.push_back({"Access-Control-Allow-Origin", origin});
    reply.headers.push_back({"Vary", "Origin"});
    return reply;
  };
  if (request.method == "OPTIONS") {
    Reply preflight{Reply::Kind::answer, 204, "text/plain", ""};
    preflight.headers = {{"Access-Control-Allow-Methods", "POST, OPTIONS"},
                         {"Access-Control-Allow-Headers", "Authorization, Content-Type"}};
    return with_cors(std::move(preflight));
  }
  const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (request.method != "POST" || !body.is_object() || !body.contains("correlation_id") ||
      !body["correlation_id"].is_string() || !body.contains("command") || !body["command"].is_string()) {
    return with_cors(json_reply(400, {{"error", {{"code", "bad_request"}, {"message", "relay needs a command"}}}}));
  }
  const std::string machine = body.value("machine_id", "");
  const std::string correlation = body["correlation_id"];
  const std::string bearer = request.header("authorization");
  std::unique_lock lock(mutex_);
  const auto token = relay_tokens_.find(machine);
  if (machine.empty() || token == relay_tokens_.end() || !token->is_string() || token->get<std::string>().empty() ||
      bearer != "Bearer " + token->get<std::string>()) {
    return with_cors(json_reply(401, {{"error", {{"code", "unauthorized"}, {"message", "relay token not accepted"}}}}));
  }
  nlohmann::ordered_json command{{"type", "transport_command"}, {"command", body["command"]}, {"correlation_id", correlation}};
  if (body.contains("args")) command["args"] = body["args"];
  commands_[machine].push_back(command.dump());
  const auto result_of = [&]() -> const nlohmann::ordered_json* {
    for (const auto& frame : frames_) {
      if (frame.is_object() && frame.value("type", "") == "transport_result" &&
          frame.value("correlation_id", "") == correlation) {
        return &frame;
      }
    }
    return nullptr;
  };
  const nlohmann::ordered_json* result = nullptr;
  frame_noted_.wait_for(lock, std::chrono::seconds(20), [&] { return (result = result_of()) != nullptr; });
  if (!result) return with_cors(json_reply(504, {{"error", {{"code", "relay_timeout"}, {"message", "the machine did not answer"}}}}));
  return with_cors(json_reply(200, *result));
}

}  // namespace corvane::fake_cloud

#pragma once
// The fake renderer program as a child process of a test. Its event log (every request,
// action and stream fetch, see fake-renderer/main.cpp) goes to its folder; `events()` reads it.

#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.hpp"
#include "peer_process.hpp"

namespace corvane {

class FakeRendererProcess : public PeerProcess {
 public:
  explicit FakeRendererProcess(std::vector<std::string> arguments) : PeerProcess("fake-renderer") {
    arguments.insert(arguments.begin(), {FAKE_RENDERER_BINARY, "--log", (directory() / "events.jsonl").string()});
    start(std::move(arguments));
  }

  // "http://host:port/description.xml" from the READY line, or empty.
  std::string location() const { return ready_field("location"); }

  // "http://host:port", the base of every control and status URL.
  std::string base_url() const {
    const auto url = location();
    return url.substr(0, url.find("/description.xml"));
  }

  // Every event logged so far, in order; `kind` keeps only that kind ("action", "answer",
  // "get", "fetch_start", "fetch_end").
  std::vector<nlohmann::json> events(std::string_view kind = {}) const { return read_events("events.jsonl", kind); }

  // GET /status: the transport state and counters; null when the fake does not answer.
  nlohmann::json status() const {
    const auto answer = HttpClient().get(base_url() + "/status");
    return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
  }
  // How often the action arrived, by the fake's own counter.
  int action_count(std::string_view name) const {
    const auto counts = status()["action_counts"];
    return counts.is_object() ? counts.value(std::string(name), 0) : 0;
  }
  // Behaviour lines ("name=value", or "reset") POSTed to /fake/behaviour; true when taken.
  bool configure(const std::string& lines) const {
    const auto answer = HttpClient().post(base_url() + "/fake/behaviour", lines);
    return answer && answer->status == 200;
  }

  // The actions received, by name, in order of arrival.
  std::vector<nlohmann::json> actions(std::string_view name) const {
    std::vector<nlohmann::json> found;
    for (auto& event : events("action")) {
      if (event.value("action", "") == name) found.push_back(std::move(event));
    }
    return found;
  }
};

}  // namespace corvane

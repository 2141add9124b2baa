#pragma once
// The fake BluOS player program as a child process of a test. Its event log (every request and
// stream fetch, see fake-bluos-player/main.cpp) goes to its folder; `events()` reads it.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peer_process.hpp"

namespace corvane {

class FakeBluOsProcess : public PeerProcess {
 public:
  explicit FakeBluOsProcess(std::vector<std::string> arguments) : PeerProcess("fake-bluos") {
    arguments.insert(arguments.begin(), {FAKE_BLUOS_PLAYER_BINARY, "--log", (directory() / "events.jsonl").string()});
    start(std::move(arguments));
  }
  // Every event logged so far, in order; `kind` keeps only that kind ("get", "fetch").
  std::vector<nlohmann::json> events(std::string_view kind = {}) const { return read_events("events.jsonl", kind); }

  // The targets of the requests it was sent, in order of arrival.
  std::vector<std::string> targets() const {
    std::vector<std::string> found;
    for (const auto& event : events("get")) found.push_back(event.value("target", ""));
    return found;
  }

  // The stream fetches logged once the first is (a fetch is logged when it ends), waiting at
  // most 5 s; empty when none was.
  std::vector<nlohmann::json> wait_for_fetches() const {
    for (int i = 0; i < 50; ++i) {
      auto fetches = events("fetch");
      if (!fetches.empty()) return fetches;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
};

}  // namespace corvane

#pragma once
// The fake SOOD/RAAT endpoint program as a child process of a test (see
// fake-sood-endpoint/main.cpp for its flags and events).

#include <cstdint>
#include <string>
#include <vector>

#include "peer_process.hpp"

namespace corvane {

class FakeSoodEndpointProcess : public PeerProcess {
 public:
  // With `netns`, the peer runs in that network namespace (through "ip netns exec"), started
  // from the calling thread so that it lives as long as the test, not a helper thread.
  explicit FakeSoodEndpointProcess(std::vector<std::string> arguments, const std::string& netns = {})
      : PeerProcess("fake-sood") {
    arguments.insert(arguments.begin(), {FAKE_SOOD_ENDPOINT_BINARY, "--log", (directory() / "events.jsonl").string()});
    if (!netns.empty()) arguments.insert(arguments.begin(), {"/usr/sbin/ip", "netns", "exec", netns});
    start(std::move(arguments));
  }

  std::uint16_t raat_port() const {
    const auto text = ready_field("raat_port");
    return text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
  }

  std::vector<nlohmann::json> events(std::string_view kind = {}) const { return read_events("events.jsonl", kind); }
};

}  // namespace corvane

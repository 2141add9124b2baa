#pragma once
// The fake cloud backend program as a child process of a test (see fake-backend/main.cpp for
// its flags and events).

#include <string>
#include <vector>

#include "peer_process.hpp"

namespace corvane {

class FakeBackendProcess : public PeerProcess {
 public:
  explicit FakeBackendProcess(std::vector<std::string> arguments) : PeerProcess("fake-backend") {
    arguments.insert(arguments.begin(), {FAKE_BACKEND_BINARY, "--log", (directory() / "events.jsonl").string()});
    start(std::move(arguments));
  }

  // "http://HOST:PORT" of a peer bound to `host`.
  std::string origin(const std::string& host) const { return "http://" + host + ":" + ready_field("port"); }

  std::vector<nlohmann::json> events(std::string_view kind = {}) const { return read_events("events.jsonl", kind); }
};

}  // namespace corvane

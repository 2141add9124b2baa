#pragma once
// The fake CDN (an HTTPS origin with a CA of its own, see fake-cdn/main.cpp) as a child
// process of a test. Clients trust it through `ca_file()` (SSL_CERT_FILE).

#include <string>
#include <vector>

#include "peer_process.hpp"

namespace corvane {

class FakeCdnProcess : public PeerProcess {
 public:
  // `arguments`: further flags (--bind, --host, --root).
  explicit FakeCdnProcess(std::vector<std::string> arguments = {}) : PeerProcess("fake-cdn") {
    arguments.insert(arguments.begin(), {FAKE_CDN_BINARY, "--pki-dir", (directory() / "pki").string(), "--log",
                                         (directory() / "requests.jsonl").string()});
    start(std::move(arguments));
  }

  bool ready() const { return ready_line().starts_with("READY "); }
  // "https://address:port".
  std::string base_url() const { return ready_field("base"); }
  std::string ca_file() const { return ready_field("ca"); }

  // Every answered request so far, in order (method, target, range, status, bytes, stalled,
  // error, peer).
  std::vector<nlohmann::json> requests() const { return read_events("requests.jsonl", "request"); }
};

}  // namespace corvane

#pragma once
// The fake cloud (auth service, backend API hosts, web host over HTTPS with a CA of its own;
// see fake-cloud/main.cpp for its flags) as a child process of a test. Clients trust it
// through `ca_file()` (SSL_CERT_FILE); the test drives it through its control routes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "peer_process.hpp"

namespace corvane {

class FakeCloudProcess : public PeerProcess {
 public:
  // `arguments`: the roles (--auth, --api, --alternate-api, --web, --release with an address each) and
  // further flags.
  explicit FakeCloudProcess(std::vector<std::string> arguments) : PeerProcess("fake-cloud") {
    arguments.insert(arguments.begin(), {FAKE_CLOUD_BINARY, "--pki-dir", (directory() / "pki").string(), "--log",
                                         (directory() / "events.jsonl").string()});
    start(std::move(arguments));
  }

  bool ready() const { return ready_line().starts_with("READY "); }
  // "https://address:port" of a role: "auth", "api", "alternate-api" or "web".
  std::string origin(const std::string& role) const { return ready_field(role); }
  std::string ca_file() const { return ready_field("ca"); }
  // The public key (Base64) the release host signs its UI bundle pin with.
  std::string pin_key() const { return ready_field("pin_key"); }

  // The fault every request to the release host takes from now on ("none" clears it).
  bool set_release_fault(const std::string& kind) const { return !control("/_control/release?fault=" + kind).is_null(); }

  // The JSON answer of a control route ("/_control/..."); null when it failed.
  nlohmann::json control(const std::string& path_and_query) const {
    HttpRequest request;
    request.url = ready_field("control") + path_and_query;
    request.total_timeout = std::chrono::seconds(5);
    auto answer = HttpClient().send(std::move(request));
    if (!answer || answer->status != 200) return nullptr;
    return nlohmann::json::parse(answer->body, nullptr, false);
  }

  // A new token family for the user; its first refresh token.
  std::string create_family(const std::string& user_id, const std::string& email,
                            std::optional<std::chrono::seconds> life = std::nullopt) const {
    auto path = "/_control/family?user=" + user_id + "&email=" + email;
    if (life) path += "&life=" + std::to_string(life->count());
    const auto answer = control(path);
    return answer.is_object() ? answer.value("refresh_token", "") : std::string();
  }

  // Queues a fault for the next request to `route` ("token", "upload", "poll", "field-report").
  bool queue_fault(const std::string& kind, const std::string& route = "token") const {
    return !control("/_control/fault?kind=" + kind + "&route=" + route).is_null();
  }

  std::vector<nlohmann::json> events(std::string_view kind = {}) const { return read_events("events.jsonl", kind); }
};

}  // namespace corvane

// fake-backend: the cloud backend's HTTP API for tests, as far as the connector uses it here:
// GET /api/devices/match?manufacturer=..&model=..&name=.. answers the catalogue's guidance;
// POST /api/library/scan/reconcile takes a source's scanned file list and answers a verdict.
//
//   fake-backend --bind 10.85.0.1 [--port 0] [--mode MODE] [--for NAME=MODE ...]
//                [--token TOKEN] [--reconcile MODE] [--log FILE]
//
// Answer modes (--mode for every device, --for NAME=MODE for the device of that name):
//   unknown (default), upnp ("hints" naming upnp), openhome and bluesound (a certified device of
//   that transport), not-json (200 with a web page), slow (answers unknown after 5 s).
// The reconcile route wants "Authorization: Bearer TOKEN" (401 "invalid token" otherwise) and
// then answers by --reconcile: ok (default; {"outcome":"reconciled","source_id",
// "received":N}), unauthorized (401 whatever the token), error (500), silent (reads the request
// and never answers).
// Events: "match" (manufacturer, model, name as decoded, mode); "reconcile" (authorized, mode,
// and the body's members as received). Prints "READY port=<port>"; SIGINT or SIGTERM ends it.

#include <csignal>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "shared/connection_threads.hpp"
#include "shared/event_log.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using corvane::peers::ConnectionThreads;

struct Config {
  std::string bind;
  std::uint16_t port = 0;
  std::string mode = "unknown";
  std::map<std::string, std::string> per_name;
  std::string token;
  std::string reconcile = "ok";
  std::string log;
};

std::string percent_decode(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return decoded;
}

std::string query_value(const std::string& target, const std::string& key) {
  const auto query = target.find('?');
  if (query == std::string::npos) return {};
  std::size_t at = query + 1;
  while (at < target.size()) {
    const auto end = std::min(target.find('&', at), target.size());
    const auto pair = target.substr(at, end - at);
    if (pair.starts_with(key + "=")) return percent_decode(pair.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

std::string answer_for(const std::string& mode) {
  if (mode == "upnp") return R"({"match":"partial","hints":{"suggested_transport":"upnp","proxy_likely":true}})";
  if (mode == "openhome") return R"({"match":"certified","device":{"transport_type":"openhome"}})";
  if (mode == "bluesound") return R"({"match":"certified","device":{"transport_type":"bluesound"}})";
  return R"({"match":"unknown"})";
}

enum class Reply { send, hold };

Reply answer_reconcile(const http::request<http::string_body>& request, const Config& config,
                       corvane::peers::EventLog& log, http::response<http::string_body>& response) {
  const bool authorized = request[http::field::authorization] == "Bearer " + config.token;
  auto body = nlohmann::ordered_json::parse(request.body(), nullptr, false);
  nlohmann::ordered_json event{{"authorized", authorized}, {"mode", config.reconcile}};
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) event[key] = value;
  } else {
    event["body"] = request.body();
  }
  log.write("reconcile", std::move(event));
  if (!authorized || config.reconcile == "unauthorized") {
    response.result(http::status::unauthorized);
    response.set(http::field::content_type, "text/plain");
    response.body() = "invalid token";
  } else if (config.reconcile == "error") {
    response.result(http::status::internal_server_error);
    response.set(http::field::content_type, "text/plain");
    response.body() = "reconcile failed";
  } else if (config.reconcile == "silent") {
    return Reply::hold;
  } else if (!body.is_object() || !body["scanned_file_paths"].is_array()) {
    response.result(http::status::bad_request);
    response.body() = R"({"error":"scanned_file_paths missing"})";
  } else {
    response.body() = nlohmann::ordered_json{{"outcome", "reconciled"},
                                             {"source_id", body.value("source_id", "")},
                                             {"received", body["scanned_file_paths"].size()}}
                          .dump();
  }
  return Reply::send;
}

void serve(ConnectionThreads& server, ConnectionThreads::Socket socket, const Config& config,
           corvane::peers::EventLog& log) {
  // Tracked, so that stopping the peer also ends a connection held silent.
  const auto tracked = server.track(socket);
  if (!tracked) return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    const std::string route = target.substr(0, target.find('?'));
    if (route == "/api/library/scan/reconcile" && request.method() == http::verb::post) {
      if (answer_reconcile(request, config, log, response) == Reply::hold) {
        // Silence: the request was read; the connection stays open until the client gives up.
        http::request<http::string_body> unanswered;
        http::read(socket, buffer, unanswered, error);
        return;
      }
    } else if (route != "/api/devices/match") {
      response.result(http::status::not_found);
      response.body() = R"({"error":"not found"})";
    } else {
      const auto name = query_value(target, "name");
      const auto found = config.per_name.find(name);
      const auto mode = found == config.per_name.end() ? config.mode : found->second;
      log.write("match", {{"manufacturer", query_value(target, "manufacturer")},
                          {"model", query_value(target, "model")},
                          {"name", name},
                          {"mode", mode}});
      if (mode == "slow") std::this_thread::sleep_for(std::chrono::seconds(5));
      if (mode == "not-json") {
        response.set(http::field::content_type, "text/html");
        response.body() = "<html><body>maintenance</body></html>";
      } else {
        response.body() = answer_for(mode);
      }
    }
    response.prepare_payload();
    http::write(socket, response, error);
    if (error || !request.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--bind") config.bind = value;
    else if (flag == "--port") config.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--mode") config.mode = value;
    else if (flag == "--log") config.log = value;
    else if (flag == "--token") config.token = value;
    else if (flag == "--reconcile") config.reconcile = value;
    else if (flag == "--for" && value.find('=') != std::string::npos) {
      config.per_name[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else {
      std::cerr << "fake-backend: unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (config.bind.empty()) {
    std::cerr << "fake-backend: --bind is required\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  corvane::peers::EventLog log(config.log);
  ConnectionThreads server;
  std::string error;
  const auto port = server.listen(config.bind, config.port, error);
  if (port == 0) {
    std::cerr << "fake-backend: cannot listen: " << error << "\n";
    return 1;
  }
  server.start([&](ConnectionThreads::Socket socket) { serve(server, std::move(socket), config, log); });
  std::cout << "READY port=" << port << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}

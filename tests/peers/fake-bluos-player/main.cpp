// fake-bluos-player: a BluOS player's control interface on port 11000 for tests: /Status,
// /SyncStatus, /Play, /Add, /Clear, /Stop, /Pause and /Volume. While playing, "secs" advances
// in real time.
//
//   fake-bluos-player --bind 10.84.0.2 [--name Den] [--brand Bluesound] [--model NODE]
//                     [--port 11000] [--mode MODE] [--log FILE]
//
// Misbehaviour (--mode): html (200 with a web page), error500, hang (requests are read and
// never answered), stuck (secs stays 0). Events: "get" (target). Prints "READY port=<port>";
// SIGINT or SIGTERM ends it.

#include <csignal>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "shared/connection_threads.hpp"
#include "shared/event_log.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using corvane::peers::ConnectionThreads;
using Clock = std::chrono::steady_clock;

struct Config {
  std::string bind;
  std::string name = "Fake BluOS";
  std::string brand = "Bluesound";
  std::string model = "NODE";
  std::uint16_t port = 11000;
  std::string mode;
  std::string log;
};

struct Player {
  std::mutex mutex;
  std::string state = "stop";   // guarded by mutex
  int volume = 25;              // guarded by mutex
  double base_secs = 0;         // guarded by mutex
  Clock::time_point since{};    // guarded by mutex

  double secs(bool stuck) {
    if (stuck) return 0;
    return state == "play" ? base_secs + std::chrono::duration<double>(Clock::now() - since).count() : base_secs;
  }
};

std::string query_value(const std::string& target, const std::string& key) {
  const auto at = target.find(key + "=");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 1;
  return target.substr(from, target.find('&', from) - from);
}

void serve(ConnectionThreads::Socket socket, const Config& config, Player& player, corvane::peers::EventLog& log,
           const ConnectionThreads& owner) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    log.write("get", {{"target", target}});
    if (config.mode == "hang") {
      while (!owner.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/xml");
    const auto path = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(player.mutex);
      const bool stuck = config.mode == "stuck";
      if (config.mode == "html") {
        response.set(http::field::content_type, "text/html");
        response.body() = "<html><body>Router login</body></html>";
      } else if (config.mode == "error500") {
        response.result(http::status::internal_server_error);
        response.body() = "<error>busy</error>";
      } else if (path == "/Status") {
        response.body() = "<status etag=\"1\"><state>" + player.state + "</state><secs>" +
                          std::to_string(static_cast<int>(player.secs(stuck))) + "</secs><totlen>300</totlen><volume>" +
                          std::to_string(player.volume) + "</volume></status>";
      } else if (path == "/SyncStatus") {
        response.body() = "<SyncStatus brand=\"" + config.brand + "\" modelName=\"" + config.model + "\"><name>" +
                          config.name + "</name></SyncStatus>";
      } else if (path == "/Volume") {
        const auto level = query_value(target, "level");
        if (!level.empty()) player.volume = std::stoi(level);
        response.body() = "<volume>" + std::to_string(player.volume) + "</volume>";
      } else if (path == "/Play") {
        const auto seek = query_value(target, "seek");
        player.base_secs = seek.empty() ? (query_value(target, "url").empty() ? player.secs(stuck) : 0) : std::stoi(seek);
        player.since = Clock::now();
        player.state = "play";
        response.body() = "<state>play</state>";
      } else if (path == "/Pause") {
        player.base_secs = player.secs(stuck);
        player.state = "pause";
        response.body() = "<state>pause</state>";
      } else if (path == "/Stop") {
        player.base_secs = 0;
        player.state = "stop";
        response.body() = "<state>stop</state>";
      } else if (path == "/Add" || path == "/Clear") {
        response.body() = "<ok/>";
      } else {
        response.result(http::status::not_found);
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
    else if (flag == "--name") config.name = value;
    else if (flag == "--brand") config.brand = value;
    else if (flag == "--model") config.model = value;
    else if (flag == "--port") config.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--mode") config.mode = value;
    else if (flag == "--log") config.log = value;
    else {
      std::cerr << "fake-bluos-player: unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (config.bind.empty()) {
    std::cerr << "fake-bluos-player: --bind is required\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  corvane::peers::EventLog log(config.log);
  Player player;
  ConnectionThreads server;
  std::string error;
  const auto port = server.listen(config.bind, config.port, error);
  if (port == 0) {
    std::cerr << "fake-bluos-player: cannot listen: " << error << "\n";
    return 1;
  }
  server.start([&](ConnectionThreads::Socket socket) { serve(std::move(socket), config, player, log, server); });
  std::cout << "READY port=" << port << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}

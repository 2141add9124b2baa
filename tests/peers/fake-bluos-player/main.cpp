// fake-bluos-player: a BluOS player's control interface on port 11000 for tests: /Status,
// /SyncStatus, /Play, /Add, /Clear, /Stop, /Pause and /Volume. While playing, "secs" advances
// in real time.
//
//   fake-bluos-player --bind 10.84.0.2 [--name Den] [--brand Bluesound] [--model NODE]
//                     [--port 11000] [--mode MODE] [--log FILE]
//
// Misbehaviour (--mode): html (200 with a web page), error500, hang (requests are read and
// never answered), stuck (secs stays 0), url-only (a /Play carrying metadata is answered but
// nothing plays: only a /Play with the URL alone starts), queue-only (only /Play after /Add
// starts, with the added URL). A started URL is fetched over http like a player would.
// Events: "get" (target), "fetch" (url, status, bytes). Prints "READY port=<port>"; SIGINT or
// SIGTERM ends it.

#include <csignal>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "shared/connection_threads.hpp"
#include "shared/event_log.hpp"
#include "shared/percent_decode.hpp"
#include "shared/stop_signals.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using corvane::peers::ConnectionThreads;
using corvane::peers::percent_decode;
using corvane::peers::PlusIs;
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
  std::string queued_url;       // guarded by mutex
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

// Reads the stream like a player starting it would: the whole body of a plain http URL.
void fetch_stream(std::string url, corvane::peers::EventLog& log) {
  std::thread([url = std::move(url), &log] {
    int status = 0;
    std::size_t bytes = 0;
    if (url.starts_with("http://")) {
      const auto rest = url.substr(7);
      const auto slash = rest.find('/');
      const auto authority = rest.substr(0, slash);
      const auto target = slash == std::string::npos ? std::string("/") : rest.substr(slash);
      const auto colon = authority.rfind(':');
      const auto host = authority.substr(0, colon);
      const auto port = colon == std::string::npos ? std::string("80") : authority.substr(colon + 1);
      try {
        boost::asio::io_context context;
        boost::asio::ip::tcp::resolver resolver(context);
        beast::tcp_stream stream(context);
        stream.expires_after(std::chrono::seconds(5));
        stream.connect(resolver.resolve(host, port));
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, authority);
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        http::read(stream, buffer, parser);
        status = static_cast<int>(parser.get().result_int());
        bytes = parser.get().body().size();
      } catch (const std::exception&) {
      }
    }
    log.write("fetch", {{"url", url}, {"status", status}, {"bytes", bytes}});
  }).detach();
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
        auto url = percent_decode(query_value(target, "url"), PlusIs::plus);
        const bool with_metadata = !query_value(target, "title").empty() || target.find("&title=") != std::string::npos;
        bool starts = true;
        if (config.mode == "url-only") starts = !url.empty() && !with_metadata;
        if (config.mode == "queue-only") {
          starts = url.empty() && !player.queued_url.empty();
          if (starts) url = player.queued_url;
        }
        if (starts) {
          player.base_secs = seek.empty() ? (url.empty() ? player.secs(stuck) : 0) : std::stoi(seek);
          player.since = Clock::now();
          player.state = "play";
          if (!url.empty()) fetch_stream(url, log);
        }
        response.body() = "<state>" + player.state + "</state>";
      } else if (path == "/Pause") {
        player.base_secs = player.secs(stuck);
        player.state = "pause";
        response.body() = "<state>pause</state>";
      } else if (path == "/Stop") {
        player.base_secs = 0;
        player.state = "stop";
        response.body() = "<state>stop</state>";
      } else if (path == "/Add") {
        player.queued_url = percent_decode(query_value(target, "url"), PlusIs::plus);
        response.body() = "<ok/>";
      } else if (path == "/Clear") {
        player.queued_url.clear();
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
  const sigset_t signals = corvane::peers::block_stop_signals();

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
  corvane::peers::wait_for_stop_signal(signals);
  server.stop();
  return 0;
}

// A stand-in for the quick-tunnel client, installed under its name `cloudflared`. Started as
// `cloudflared tunnel --url http://127.0.0.1:<port>` it listens on a loopback port of its own,
// forwards every connection there to <port>, and writes the client's kind of standard-error
// lines, among them the public URL framed in a box under the test domain. `--version` prints a
// version and exits 0.
//
// Environment (the program that starts it passes its own environment on):
//   FAKE_TUNNEL_DOMAIN    the quick-tunnel domain of the URL (default "trycloudflare.com")
//   FAKE_TUNNEL_SCRIPT    a file with one behaviour per line; start N takes line N, the last
//                         line serves every later start (default "url")
//   FAKE_TUNNEL_STARTS    a file to which each start appends one JSON line:
//                         {"pid":..,"argv":[..],"url":..,"forward_port":..}
// Behaviours: url | late:<ms> | after_file:<path> (the URL once the file exists) | never |
// rate_limit | other_domain_first | exit:<code> | abort | hang | ignore_term | say:<text>
// (the text as one line, then the URL) | urls:<n> (n URLs of their own, one line each, then
// exits 0) | close_output (closes its standard error and runs on) | long_line (a line of
// 80 KiB, then runs on). Those that give a URL run until killed; ignore_term also ignores
// SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void say(const std::string& level, const std::string& text) {
  std::fprintf(stderr, "2026-12-19T12:00:00Z %s %s\n", level.c_str(), text.c_str());
  std::fflush(stderr);
}

// The behaviour of this start: the script's line for the number of starts recorded so far.
std::string behaviour_for_start(std::size_t start_index) {
  const std::string script = env_or("FAKE_TUNNEL_SCRIPT", "");
  if (script.empty()) return "url";
  std::ifstream in(script);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) return "url";
  return lines[std::min(start_index, lines.size() - 1)];
}

// Appends this start's record and answers how many starts came before it.
std::size_t record_start(const nlohmann::json& record) {
  const std::string path = env_or("FAKE_TUNNEL_STARTS", "");
  if (path.empty()) return 0;
  std::FILE* file = std::fopen(path.c_str(), "a+");
  if (file == nullptr) return 0;
  ::flock(::fileno(file), LOCK_EX);
  std::size_t before = 0;
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) before += c == '\n' ? 1 : 0;
  const std::string line = record.dump() + "\n";
  std::fputs(line.c_str(), file);
  std::fflush(file);
  ::flock(::fileno(file), LOCK_UN);
  std::fclose(file);
  return before;
}

void pump(int from, int to) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got <= 0) break;
    ssize_t sent = 0;
    while (sent < got) {
      const ssize_t wrote = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
      if (wrote <= 0) return;
      sent += wrote;
    }
  }
  ::shutdown(to, SHUT_WR);
}

void forward_connection(int client, std::uint16_t target_port) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::thread back(pump, upstream, client);
    pump(client, upstream);
    back.join();
  }
  ::close(upstream);
  ::close(client);
}

// Listens on a free loopback port; answers the socket and the port.
std::pair<int, std::uint16_t> open_forward_listener() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    return {-1, 0};
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return {listener, ntohs(address.sin_port)};
}

[[noreturn]] void forward_forever(int listener, std::uint16_t target_port) {
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(forward_connection, client, target_port).detach();
  }
}

std::string random_label() {
  static const char* kWords[] = {"amber", "basin", "cedar", "delta", "ember", "fjord", "grove", "harbor"};
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> pick(0, 7);
  std::uniform_int_distribution<int> number(100, 999);
  return std::string(kWords[pick(generator)]) + "-" + kWords[pick(generator)] + "-" + std::to_string(number(generator));
}

void print_url_box(const std::string& url) {
  say("INF", "+--------------------------------------------------------------------------------------------+");
  say("INF", "|  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |");
  say("INF", "|  " + url + std::string(url.size() < 90 ? 90 - url.size() : 1, ' ') + "|");
  say("INF", "+--------------------------------------------------------------------------------------------+");
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "--version") {
    std::cout << "cloudflared version 2026.12.0 (built 2026-12-01-0000 UTC)\n";
    return 0;
  }
  if (arguments.size() != 3 || arguments[0] != "tunnel" || arguments[1] != "--url" ||
      !arguments[2].starts_with("http://127.0.0.1:")) {
    say("ERR", "unexpected arguments");
    return 2;
  }
  const long target = std::strtol(arguments[2].c_str() + std::string("http://127.0.0.1:").size(), nullptr, 10);
  if (target <= 0 || target > 65535) {
    say("ERR", "bad --url port");
    return 2;
  }
  const std::string domain = env_or("FAKE_TUNNEL_DOMAIN", "trycloudflare.com");
  const std::string url = "https://" + random_label() + "." + domain;
  const auto [listener, forward_port] = open_forward_listener();
  const std::size_t index =
      record_start({{"pid", ::getpid()}, {"argv", arguments}, {"url", url}, {"forward_port", forward_port}});
  const std::string behaviour = behaviour_for_start(index);

  if (behaviour == "hang") hang();
  say("INF", "Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way");
  say("INF", "Requesting new quick Tunnel on " + domain + "...");
  if (behaviour.starts_with("exit:")) return std::atoi(behaviour.c_str() + 5);
  if (behaviour == "abort") std::abort();
  if (behaviour == "rate_limit") {
    say("ERR", "Error unmarshaling QuickTunnel response: error code: 1015 status_code=\"429 Too Many Requests\"");
    return 1;
  }
  if (behaviour == "never") hang();
  if (behaviour == "close_output") {
    ::close(STDERR_FILENO);
    hang();
  }
  if (behaviour == "long_line") {
    const std::string line = std::string(80 * 1024, 'x') + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    hang();
  }
  if (behaviour.starts_with("say:")) say("INF", behaviour.substr(4));
  if (behaviour.starts_with("urls:")) {
    const long count = std::atol(behaviour.c_str() + 5);
    for (long i = 0; i < count; ++i) {
      // Digits as letters: a number such as 429 would read as rate limiting.
      std::string label = std::to_string(i);
      for (char& c : label) c = static_cast<char>('a' + (c - '0'));
      say("INF", "|  https://run-" + label + "." + domain + "  |");
    }
    return 0;
  }
  if (behaviour == "ignore_term") ::signal(SIGTERM, SIG_IGN);
  if (behaviour.starts_with("late:")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(behaviour.c_str() + 5)));
  }
  if (behaviour.starts_with("after_file:")) {
    while (::access(behaviour.c_str() + std::string("after_file:").size(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (behaviour == "other_domain_first") {
    say("INF", "Docs at https://developers.example.org/tunnel then " + url);
  }
  std::thread forwarding(forward_forever, listener, static_cast<std::uint16_t>(target));
  print_url_box(url);
  say("INF", "Registered tunnel connection connIndex=0 location=test01 protocol=quic");
  forwarding.join();
  return 0;
}

// fake-mdns-responder: an AirPlay receiver as multicast DNS sees it. It answers queries for
// "_raop._tcp.local." (and for its instance and host names) with PTR, SRV, TXT and A records,
// sent by unicast from --bind to the querier.
//
//   fake-mdns-responder --bind 10.82.0.5 --instance Lounge --host lounge.local. --address 10.83.0.7
//                       [--port 7000] [--mode MODE] [--log FILE]
//
// Misbehaviour (--mode): compression-loop (the PTR target points at itself), truncated (the
// packet is cut inside a record), counts-beyond (the header claims 40 answers), goodbye (the
// PTR with TTL 0). Off-link sources, loopback or public addresses are chosen with --bind and
// --address. Events: "query" (from, name). Prints "READY"; SIGINT or SIGTERM ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/event_log.hpp"
#include "shared/stop_signals.hpp"

namespace {

struct Config {
  std::string bind;
  std::string instance = "Lounge";
  std::string host = "lounge.local.";
  std::string address;
  std::uint16_t port = 7000;
  std::string mode;
  std::string log;
};

std::atomic<bool> stopping{false};

void put16(std::string& out, unsigned value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

void put_name(std::string& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
}

void put_record(std::string& out, const std::string& name, unsigned type, unsigned ttl, const std::string& data) {
  put_name(out, name);
  put16(out, type);
  put16(out, 0x8001);
  put16(out, ttl >> 16);
  put16(out, ttl & 0xffff);
  put16(out, static_cast<unsigned>(data.size()));
  out += data;
}

std::string response(const Config& config) {
  const std::string service = "_raop._tcp.local.";
  const std::string full = config.instance + "." + service;
  std::string out;
  put16(out, 0);
  put16(out, 0x8400);
  put16(out, 0);
  put16(out, config.mode == "counts-beyond" ? 40 : 4);
  put16(out, 0);
  put16(out, 0);
  if (config.mode == "compression-loop") {
    // A PTR whose target is a pointer to itself.
    put_name(out, service);
    put16(out, 12);
    put16(out, 1);
    put16(out, 0);
    put16(out, 120);
    put16(out, 2);
    const auto self = out.size();
    put16(out, 0xc000 | static_cast<unsigned>(self));
    return out;
  }
  std::string ptr;
  put_name(ptr, full);
  put_record(out, service, 12, config.mode == "goodbye" ? 0 : 4500, ptr);
  std::string srv;
  put16(srv, 0);
  put16(srv, 0);
  put16(srv, config.port);
  put_name(srv, config.host);
  put_record(out, full, 33, 120, srv);
  put_record(out, full, 16, 4500, std::string("\x06" "am=X1\x05" "pk=00", 13));
  in_addr address{};
  ::inet_pton(AF_INET, config.address.c_str(), &address);
  put_record(out, config.host, 1, 120, std::string(reinterpret_cast<const char*>(&address), 4));
  if (config.mode == "truncated") out.resize(out.size() - 20);
  return out;
}

std::optional<std::string> parse_arguments(int argc, char** argv, Config& config) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return "missing value for " + flag;
    const std::string value = argv[++i];
    if (flag == "--bind") config.bind = value;
    else if (flag == "--instance") config.instance = value;
    else if (flag == "--host") config.host = value;
    else if (flag == "--address") config.address = value;
    else if (flag == "--port") config.port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--mode") config.mode = value;
    else if (flag == "--log") config.log = value;
    else return "unknown flag " + flag;
  }
  if (config.bind.empty() || config.address.empty()) return std::string("--bind and --address are required");
  return std::nullopt;
}

int udp_socket(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (const auto error = parse_arguments(argc, argv, config)) {
    std::cerr << "fake-mdns-responder: " << *error << "\n";
    return 2;
  }
  const sigset_t signals = corvane::peers::block_stop_signals();

  corvane::peers::EventLog log(config.log);
  const int group = udp_socket("0.0.0.0", 5353);
  const int answer = udp_socket(config.bind, 0);
  if (group < 0 || answer < 0) {
    std::cerr << "fake-mdns-responder: cannot bind\n";
    return 1;
  }
  ip_mreq membership{};
  ::inet_pton(AF_INET, "224.0.0.251", &membership.imr_multiaddr);
  membership.imr_interface.s_addr = htonl(INADDR_ANY);
  ::setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));

  std::thread server([&] {
    char buffer[9000];
    while (!stopping) {
      sockaddr_in from{};
      socklen_t size = sizeof(from);
      const auto n = ::recvfrom(group, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 12) continue;
      // Queries only (QR bit clear).
      if ((static_cast<unsigned char>(buffer[2]) & 0x80) != 0) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      log.write("query", {{"from", text}});
      const auto datagram = response(config);
      ::sendto(answer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    }
  });
  std::cout << "READY" << std::endl;
  corvane::peers::wait_for_stop_signal(signals);
  stopping = true;
  server.join();
  return 0;
}

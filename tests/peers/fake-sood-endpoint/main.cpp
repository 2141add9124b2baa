// fake-sood-endpoint: a Roon Ready network player for tests. It answers SOOD queries (group
// 239.255.90.90 and unicast, port 9003) with a type "R" datagram of its properties, announces
// itself when asked to, and serves RAAT control frames on a TCP port: get_info, load_script
// (volume set and read) and update_volume, with kind-3 frames interleaved when asked.
//
//   fake-sood-endpoint --bind 10.77.0.2 [--name Den] [--unique-id den-1] [--model M]
//                      [--raat-port 0] [--volume 30] [--announce-ms 500] [--log FILE]
//
// Misbehaviour (--sood MODE, --raat MODE, repeatable):
//   SOOD: garbage, truncated, wrong-magic, wrong-version, wrong-type, no-tcp-port, silent,
//         no-name (neither name nor model: only get_info names it),
//         other-source=ADDR (answers from ADDR instead of --bind)
//   RAAT: frame-len-11, frame-len-65537, hang, wrong-ids, script-error, invalid-signature,
//         close-after-load-script, interleave (a kind-3 frame before every reply), no-name
//
// Events (--log): "sood_query" (from), "sood_answer" (to, mode), "raat_request" (json),
// "volume_set" (value, via). Prints "READY raat_port=<port>"; SIGINT or SIGTERM ends it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/connection_threads.hpp"
#include "shared/event_log.hpp"
#include "shared/stop_signals.hpp"

namespace {

using corvane::peers::ConnectionThreads;
using corvane::peers::EventLog;

struct Config {
  std::string bind;
  std::string name = "Fake Endpoint";
  std::string unique_id;
  std::string model = "FakeStreamer";
  std::string manufacturer = "Fakeworks";
  std::uint16_t raat_port = 0;
  int volume = 30;
  int announce_ms = 0;
  std::string log;
  std::set<std::string> sood_modes;
  std::string other_source;
  std::set<std::string> raat_modes;
};

std::atomic<bool> stopping{false};

void append_property(std::string& out, const std::string& name, const std::string& value) {
  out.push_back(static_cast<char>(name.size()));
  out += name;
  out.push_back(static_cast<char>((value.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(value.size() & 0xff));
  out += value;
}

std::string answer_datagram(const Config& config, std::uint16_t raat_port, const std::string& tid) {
  if (config.sood_modes.contains("garbage")) return "\x01\x02 not a sood datagram at all";
  std::string out = "SOOD";
  out.push_back(config.sood_modes.contains("wrong-version") ? '\x03' : '\x02');
  out.push_back(config.sood_modes.contains("wrong-type") ? 'Q' : 'R');
  if (config.sood_modes.contains("wrong-magic")) out[0] = 'X';
  if (!config.sood_modes.contains("no-name")) {
    append_property(out, "name", config.name);
    append_property(out, "model", config.model);
  }
  append_property(out, "manufacturer", config.manufacturer);
  if (!config.unique_id.empty()) append_property(out, "unique_id", config.unique_id);
  append_property(out, "_tid", tid);
  append_property(out, "service_id", "5e2042ad-9bc5-4508-be92-ff68f19bdc93");
  append_property(out, "raat_version", "1.1.38");
  if (!config.sood_modes.contains("no-tcp-port")) append_property(out, "tcp_port", std::to_string(raat_port));
  if (config.sood_modes.contains("truncated")) out.resize(5);
  return out;
}

// The "_tid" of a query, to echo back.
std::string query_tid(const std::string& datagram) {
  std::size_t offset = 6;
  while (offset < datagram.size()) {
    const std::size_t name_length = static_cast<unsigned char>(datagram[offset++]);
    if (offset + name_length + 2 > datagram.size()) break;
    const std::string name = datagram.substr(offset, name_length);
    offset += name_length;
    const std::size_t value_length = (static_cast<std::size_t>(static_cast<unsigned char>(datagram[offset])) << 8) |
                                     static_cast<unsigned char>(datagram[offset + 1]);
    offset += 2;
    if (offset + value_length > datagram.size()) break;
    if (name == "_tid") return datagram.substr(offset, value_length);
    offset += value_length;
  }
  return {};
}

int udp_socket(const std::string& address, std::uint16_t port, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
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

void send_to(int fd, const std::string& datagram, const sockaddr_in& to) {
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// Reads queries on `fd` and answers each from `answer_fd`.
void serve_queries(int fd, int answer_fd, const Config& config, std::uint16_t raat_port, EventLog& log) {
  char buffer[4096];
  while (!stopping) {
    sockaddr_in from{};
    socklen_t size = sizeof(from);
    const auto n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n <= 0) continue;
    const std::string datagram(buffer, static_cast<std::size_t>(n));
    if (datagram.size() < 6 || datagram.compare(0, 4, "SOOD") != 0 || datagram[5] != 'Q') continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    log.write("sood_query", {{"from", text}, {"port", ntohs(from.sin_port)}});
    if (config.sood_modes.contains("silent")) continue;
    send_to(answer_fd, answer_datagram(config, raat_port, query_tid(datagram)), from);
    log.write("sood_answer", {{"to", text}});
  }
}

void announce(int fd, const Config& config, std::uint16_t raat_port) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(9003);
  ::inet_pton(AF_INET, "239.255.90.90", &group.sin_addr);
  while (!stopping) {
    send_to(fd, answer_datagram(config, raat_port, "announce"), group);
    for (int slept = 0; slept < config.announce_ms && !stopping; slept += 50) ::usleep(50000);
  }
}

// ---- RAAT -----------------------------------------------------------------------------------

std::string frame(std::uint32_t kind, std::uint32_t id, const std::string& body, std::optional<std::uint32_t> length = {}) {
  const std::uint32_t total = length.value_or(static_cast<std::uint32_t>(body.size() + 12));
  std::string out;
  for (const std::uint32_t word : {total, kind, id}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((word >> shift) & 0xff));
  }
  return out + body;
}

bool read_exact(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::recv(fd, into + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void write_all(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

struct RaatState {
  std::mutex mutex;
  int volume = 30;  // guarded by mutex
};

void serve_raat(ConnectionThreads::Socket socket, const Config& config, RaatState& state, EventLog& log) {
  const int fd = socket.native_handle();
  // The accepted socket may come non-blocking from the acceptor; this thread reads it blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const auto& modes = config.raat_modes;
  if (modes.contains("hang")) {
    char sink[256];
    while (!stopping && ::recv(fd, sink, sizeof(sink), 0) > 0) {
    }
    return;
  }
  for (;;) {
    char head[12];
    if (!read_exact(fd, head, 4)) return;
    const std::uint32_t total = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[0])) << 24) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(head[1])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(head[2])) << 8) |
                                static_cast<unsigned char>(head[3]);
    if (total < 12 || total > 65536) return;
    std::string rest(total - 4, '\0');
    if (!read_exact(fd, rest.data(), rest.size())) return;
    const std::uint32_t kind = (static_cast<std::uint32_t>(static_cast<unsigned char>(rest[0])) << 24) |
                               static_cast<unsigned char>(rest[3]);
    if (kind == 0x80000004) continue;
    const std::uint32_t id = (static_cast<std::uint32_t>(static_cast<unsigned char>(rest[4])) << 24) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(rest[5])) << 16) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(rest[6])) << 8) |
                             static_cast<unsigned char>(rest[7]);
    const auto request = nlohmann::json::parse(rest.substr(8), nullptr, false);
    if (request.is_discarded()) return;
    log.write("raat_request", {{"json", request}});
    const std::string what = request.value("request", "");
    const std::uint32_t reply_id = modes.contains("wrong-ids") ? id + 1000 : id;
    if (modes.contains("interleave")) write_all(fd, frame(0x80000003, 0, R"({"event":"tick"})"));
    if (modes.contains("frame-len-11")) return write_all(fd, frame(0x80000002, reply_id, "", 11));
    if (modes.contains("frame-len-65537")) return write_all(fd, frame(0x80000002, reply_id, "", 65537));
    nlohmann::json reply = {{"status", "Success"}};
    if (what == "get_info") {
      nlohmann::json info = {{"model", config.model}, {"manufacturer", config.manufacturer}};
      if (!modes.contains("no-name")) info["display_name"] = config.name;
      reply["info"] = info;
    } else if (what == "load_script") {
      if (modes.contains("close-after-load-script")) return;
      if (modes.contains("invalid-signature")) {
        reply = {{"status", "Failed"}, {"message", "Invalid Code Signature"}};
      } else if (modes.contains("script-error")) {
        reply = {{"status", "ScriptError"}};
      } else {
        const std::string script = request.value("script", "");
        std::lock_guard lock(state.mutex);
        if (const auto open = script.find("set_volume("); open != std::string::npos) {
          state.volume = std::stoi(script.substr(open + 11));
          log.write("volume_set", {{"value", state.volume}, {"via", "load_script"}});
        }
        reply["value"] = state.volume;
      }
    } else if (what == "update_volume") {
      std::lock_guard lock(state.mutex);
      state.volume = request.value("value", state.volume);
      log.write("volume_set", {{"value", state.volume}, {"via", "update_volume"}});
    }
    write_all(fd, frame(0x80000002, reply_id, std::string(1, '\0') + reply.dump()));
  }
}

std::optional<std::string> parse_arguments(int argc, char** argv, Config& config) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return "missing value for " + flag;
    const std::string value = argv[++i];
    if (flag == "--bind") config.bind = value;
    else if (flag == "--name") config.name = value;
    else if (flag == "--unique-id") config.unique_id = value;
    else if (flag == "--model") config.model = value;
    else if (flag == "--raat-port") config.raat_port = static_cast<std::uint16_t>(std::stoi(value));
    else if (flag == "--volume") config.volume = std::stoi(value);
    else if (flag == "--announce-ms") config.announce_ms = std::stoi(value);
    else if (flag == "--log") config.log = value;
    else if (flag == "--raat") config.raat_modes.insert(value);
    else if (flag == "--sood") {
      if (value.starts_with("other-source=")) config.other_source = value.substr(13);
      else config.sood_modes.insert(value);
    } else return "unknown flag " + flag;
  }
  if (config.bind.empty()) return std::string("--bind is required");
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (const auto error = parse_arguments(argc, argv, config)) {
    std::cerr << "fake-sood-endpoint: " << *error << "\n";
    return 2;
  }
  const sigset_t signals = corvane::peers::block_stop_signals();

  EventLog log(config.log);
  RaatState raat_state;
  raat_state.volume = config.volume;
  ConnectionThreads raat;
  std::string error;
  const auto raat_port = raat.listen(config.bind, config.raat_port, error);
  if (raat_port == 0) {
    std::cerr << "fake-sood-endpoint: cannot listen: " << error << "\n";
    return 1;
  }
  raat.start([&](ConnectionThreads::Socket socket) { serve_raat(std::move(socket), config, raat_state, log); });

  // Unicast queries arrive on the bound address; group queries on a socket of the wildcard
  // address that joined the group.
  const int unicast = udp_socket(config.bind, 9003, true);
  const int group = udp_socket("0.0.0.0", 9003, true);
  const int answer = config.other_source.empty() ? unicast : udp_socket(config.other_source, 0, false);
  if (unicast < 0 || group < 0 || answer < 0) {
    std::cerr << "fake-sood-endpoint: cannot bind port 9003\n";
    return 1;
  }
  ip_mreq membership{};
  ::inet_pton(AF_INET, "239.255.90.90", &membership.imr_multiaddr);
  ::inet_pton(AF_INET, config.bind.c_str(), &membership.imr_interface);
  ::setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
  in_addr interface_address{};
  ::inet_pton(AF_INET, config.bind.c_str(), &interface_address);
  ::setsockopt(answer, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof(interface_address));

  std::vector<std::thread> threads;
  threads.emplace_back([&] { serve_queries(unicast, answer, config, raat_port, log); });
  threads.emplace_back([&] { serve_queries(group, answer, config, raat_port, log); });
  if (config.announce_ms > 0) threads.emplace_back([&] { announce(answer, config, raat_port); });

  std::cout << "READY raat_port=" << raat_port << std::endl;
  corvane::peers::wait_for_stop_signal(signals);
  stopping = true;
  for (auto& thread : threads) thread.join();
  raat.stop();
  return 0;
}

#pragma once
// The name server of a network namespace made for one test, answering one name from a list the
// test gives, for tests of what a name that resolves differently from one lookup to the next
// (TTL 0) can make a client do. It takes the address this machine's /etc/resolv.conf names,
// inside the namespace only, so the process's own resolver (glibc's, libcurl's) asks it from
// any thread in that namespace; nothing leaves the namespace.
//
//   DnsStandIn dns(sandbox, "origin.corvane.test", {"10.66.0.2", "127.0.0.1"});
//
// The n-th lookup of the name gets the n-th address of the list (the last one again once the
// list is used up), with a TTL of 0: an IPv4 address answers its A query, an IPv6 one its AAAA
// query, and the other query of the lookup gets no address. A lookup is counted at its A
// query; the AAAA query the resolver sends after it gets the same lookup's answer. Every other
// name does not exist.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns_sandbox.hpp"

namespace corvane::testing {

class DnsStandIn {
 public:
  DnsStandIn(const NetnsSandbox& sandbox, std::string name, std::vector<std::string> answers)
      : name_(lower(name)), answers_(std::move(answers)) {
    const auto server = resolv_conf_name_server();
    if (!server || answers_.empty()) return;
    // A loopback name server is on the namespace's loopback already.
    if (!server->starts_with("127.") &&
        std::system(("ip -n " + sandbox.name() + " addr add " + *server + "/32 dev lo >/dev/null 2>&1").c_str()) != 0) {
      return;
    }
    NetnsSandbox::Entered inside(sandbox);
    if (!inside.inside()) return;
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, server->c_str(), &address.sin_addr);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (socket_ >= 0) ::close(socket_);
      socket_ = -1;
      return;
    }
    worker_ = std::thread([this] { serve(); });
  }

  ~DnsStandIn() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (socket_ >= 0) ::close(socket_);
  }

  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

  // False where this machine names no IPv4 name server or the namespace could not take it.
  bool available() const { return socket_ >= 0; }
  // Lookups of the name (its A queries) answered so far.
  int lookups() const { return lookups_.load(); }

 private:
  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  static std::optional<std::string> resolv_conf_name_server() {
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
      std::istringstream words(line);
      std::string keyword, address;
      in_addr parsed{};
      if (words >> keyword >> address && keyword == "nameserver" && ::inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
        return address;
      }
    }
    return std::nullopt;
  }

  void serve() {
    while (!stop_) {
      pollfd wait{socket_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const auto got = ::recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 12) continue;
      const std::string reply = answer(query, static_cast<std::size_t>(got));
      if (!reply.empty()) {
        ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
      }
    }
  }

  // The reply to one query of a single question; nothing for a query it cannot read.
  std::string answer(const unsigned char* query, std::size_t size) {
    std::size_t at = 12;
    std::string name;
    while (at < size && query[at] != 0) {
      const std::size_t label = query[at];
      if (label > 63 || at + 1 + label > size) return {};
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(query + at + 1), label);
      at += 1 + label;
    }
    if (at + 5 > size) return {};
    const std::uint16_t type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
    const std::size_t question_end = at + 5;
    const bool ours = lower(name) == name_;
    // The record's data: four bytes for an A query, sixteen for an AAAA query.
    std::string record;
    if (ours && (type == 1 || type == 28)) {
      const int lookup = type == 1 ? lookups_++ : std::max(lookups_.load(), 1) - 1;
      const std::string& address = answers_[std::min(static_cast<std::size_t>(lookup), answers_.size() - 1)];
      unsigned char bytes[16] = {};
      if (::inet_pton(type == 1 ? AF_INET : AF_INET6, address.c_str(), bytes) == 1) {
        record.assign(reinterpret_cast<const char*>(bytes), type == 1 ? 4 : 16);
      }
    }
    std::string reply(reinterpret_cast<const char*>(query), 2);  // the query's id
    reply += ours ? std::string("\x81\x80", 2) : std::string("\x81\x83", 2);  // a response; NXDOMAIN for others
    reply += std::string("\x00\x01", 2);                                    // one question
    reply += record.empty() ? std::string("\x00\x00", 2) : std::string("\x00\x01", 2);
    reply += std::string(4, '\0');  // no authority, no additional records
    reply.append(reinterpret_cast<const char*>(query + 12), question_end - 12);
    if (!record.empty()) {
      // The name by pointer to the question, the query's type, IN, TTL 0, the data's length.
      reply += std::string("\xc0\x0c\x00", 3);
      reply += static_cast<char>(type);
      reply += std::string("\x00\x01\x00\x00\x00\x00\x00", 7);
      reply += static_cast<char>(record.size());
      reply += record;
    }
    return reply;
  }

  std::string name_;
  std::vector<std::string> answers_;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> lookups_{0};
  std::thread worker_;
};

}  // namespace corvane::testing

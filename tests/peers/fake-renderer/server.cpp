#include "server.hpp"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <condition_variable>
#include <iostream>
#include <list>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/ascii.hpp"
#include "shared/connection_threads.hpp"

namespace corvane::fake_renderer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

const auto kSsdpGroup = asio::ip::make_address_v4("239.255.255.250");
constexpr const char* kServerHeader = "Linux/6.1 UPnP/1.0 CorvaneFakeRenderer/1.0";

void set_receive_timeout(int handle, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

std::string header_value(std::string_view message, std::string_view name) {
  std::size_t start = 0;
  while (start < message.size()) {
    auto end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    auto line = message.substr(start, end - start);
    start = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !ascii::iequals(line.substr(0, colon), name)) continue;
    return std::string(ascii::trim(line.substr(colon + 1), ascii::kBlankAndLineBreaks));
  }
  return {};
}

}  // namespace

struct Servers::Impl {
  explicit Impl(Device& device) : device(device) {}

  Device& device;
  asio::io_context context;
  std::atomic<bool> stopping{false};
  peers::ConnectionThreads http;
  std::optional<udp::socket> ssdp_socket;
  // Answers to searches leave from the device's own address, as a real device's do: the shared
  // port-1900 socket would let the system pick another address of a many-address test host.
  // Bound to that address's port 1900, it also takes the searches sent to this device alone:
  // of several renderers sharing the wildcard socket's port, only one would get them.
  std::optional<udp::socket> answer_socket;
  std::thread ssdp_thread;
  std::thread unicast_thread;
  std::thread notify_thread;
  std::mutex notify_mutex;  // with notify_wake: interval sleeps that stop() cuts short
  std::condition_variable notify_wake;
  std::string advertise_host;

  std::string usn_for(const std::string& type) const {
    const auto& udn = device.config().udn;
    return type == udn ? udn : udn + "::" + type;
  }

  void serve_connection(tcp::socket socket) {
    const auto tracked = http.track(socket);
    if (!tracked) return;
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1024 * 1024);
      beast::error_code error;
      http::read(socket, buffer, parser, error);
      if (error) return;
      const auto request = parser.release();
      const std::string path(request.target());
      HttpAnswer answer;
      if (request.method() == http::verb::get || request.method() == http::verb::head) {
        answer = device.get(path);
      } else if (request.method() == http::verb::post) {
        answer = device.soap(path, std::string(request["SOAPACTION"]), request.body());
      } else {
        answer = {405, "text/plain", "method not allowed"};
      }
      if (answer.hang) {
        // A renderer that took the request and went silent: hold the socket until stop.
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      response.set(http::field::server, kServerHeader);
      response.set(http::field::content_type, answer.content_type);
      response.keep_alive(request.keep_alive());
      if (request.method() != http::verb::head) response.body() = std::move(answer.body);
      response.prepare_payload();
      http::write(socket, response, error);
      if (error || !request.keep_alive()) return;
    }
  }

  void send_to(const std::string& datagram, const udp::endpoint& to) {
    beast::error_code error;
    ssdp_socket->send_to(asio::buffer(datagram), to, 0, error);
  }

  void answer_to(const std::string& datagram, const udp::endpoint& to) {
    beast::error_code error;
    (answer_socket ? *answer_socket : *ssdp_socket).send_to(asio::buffer(datagram), to, 0, error);
  }

  void announce(std::string_view nts) {
    const auto group = udp::endpoint(kSsdpGroup, device.config().ssdp_port);
    for (const auto& type : device.notification_types()) {
      std::string datagram = fmt::format("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: {}\r\nNTS: {}\r\nUSN: {}\r\n",
                                         type, nts, usn_for(type));
      if (nts == "ssdp:alive") {
        datagram += fmt::format("CACHE-CONTROL: max-age={}\r\nLOCATION: {}\r\nSERVER: {}\r\n",
                                device.config().max_age, device.location(), kServerHeader);
      }
      send_to(datagram + "\r\n", group);
    }
  }

  void answer_search(const std::string& message, const udp::endpoint& from) {
    if (!message.starts_with("M-SEARCH * HTTP/1.1")) return;
    if (header_value(message, "MAN") != "\"ssdp:discover\"") return;
    const auto target = header_value(message, "ST");
    std::vector<std::string> matches;
    for (const auto& type : device.notification_types()) {
      if (target == "ssdp:all" || target == type) matches.push_back(type);
    }
    for (const auto& type : matches) {
      answer_to(fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age={}\r\nEXT:\r\nLOCATION: {}\r\nSERVER: {}\r\n"
                            "ST: {}\r\nUSN: {}\r\n\r\n",
                            device.config().max_age, device.location(), kServerHeader, type, usn_for(type)),
                from);
    }
    if (!matches.empty()) device.note_search_answered();
  }

  void ssdp_loop(udp::socket& socket) {
    std::array<char, 2048> buffer{};
    while (!stopping) {
      // Plain recvfrom: Asio's blocking receive would wait past the socket's receive time-out,
      // and the time-out is what lets this loop see `stopping`.
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const auto size = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
      if (size <= 0) continue;
      const udp::endpoint sender(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
      answer_search(std::string(buffer.data(), static_cast<std::size_t>(size)), sender);
    }
  }

  void notify_loop() {
    std::unique_lock lock(notify_mutex);
    while (!stopping) {
      announce("ssdp:alive");
      notify_wake.wait_for(lock, device.config().notify_interval, [this] { return stopping.load(); });
    }
  }
};

Servers::Servers(Device& device) : impl_(new Impl(device)) {}

Servers::~Servers() {
  stop();
  delete impl_;
}

std::uint16_t Servers::start_http() {
  auto& impl = *impl_;
  const auto& config = impl.device.config();
  std::string error;
  const auto port = impl.http.listen(config.bind_address, config.http_port, error);
  if (port == 0) return 0;
  impl.advertise_host = !config.advertise_address.empty() ? config.advertise_address
                        : config.bind_address == "0.0.0.0" ? "127.0.0.1"
                                                           : config.bind_address;
  impl.device.set_location_base(fmt::format("http://{}:{}", impl.advertise_host, port));
  impl.http.start([&impl](tcp::socket socket) { impl.serve_connection(std::move(socket)); });
  return port;
}

bool Servers::start_ssdp() {
  auto& impl = *impl_;
  const auto& config = impl.device.config();
  beast::error_code error;
  impl.ssdp_socket.emplace(impl.context);
  impl.ssdp_socket->open(udp::v4(), error);
  impl.ssdp_socket->set_option(asio::socket_base::reuse_address(true), error);
  impl.ssdp_socket->bind(udp::endpoint(asio::ip::address_v4::any(), config.ssdp_port), error);
  if (error) return false;
  const auto interface_address = asio::ip::make_address_v4(impl.advertise_host, error);
  if (error) return false;
  impl.ssdp_socket->set_option(asio::ip::multicast::join_group(kSsdpGroup, interface_address), error);
  if (error) return false;
  impl.ssdp_socket->set_option(asio::ip::multicast::outbound_interface(interface_address), error);
  impl.ssdp_socket->set_option(asio::ip::multicast::enable_loopback(true), error);
  set_receive_timeout(impl.ssdp_socket->native_handle(), std::chrono::milliseconds(200));
  impl.answer_socket.emplace(impl.context);
  impl.answer_socket->open(udp::v4(), error);
  if (!error) impl.answer_socket->set_option(asio::socket_base::reuse_address(true), error);
  if (!error) impl.answer_socket->bind(udp::endpoint(interface_address, config.ssdp_port), error);
  if (!error) {
    set_receive_timeout(impl.answer_socket->native_handle(), std::chrono::milliseconds(200));
    impl.unicast_thread = std::thread([&impl] { impl.ssdp_loop(*impl.answer_socket); });
  } else {
    // The port is taken without sharing: answers still leave from the device's address.
    error = {};
    impl.answer_socket.emplace(impl.context);
    impl.answer_socket->open(udp::v4(), error);
    if (!error) impl.answer_socket->bind(udp::endpoint(interface_address, 0), error);
    if (error) impl.answer_socket.reset();
  }
  impl.ssdp_thread = std::thread([&impl] { impl.ssdp_loop(*impl.ssdp_socket); });
  impl.notify_thread = std::thread([&impl] { impl.notify_loop(); });
  return true;
}

void Servers::stop() {
  auto& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  {
    std::lock_guard lock(impl.notify_mutex);
  }
  impl.notify_wake.notify_all();
  if (impl.notify_thread.joinable()) impl.notify_thread.join();
  if (impl.ssdp_thread.joinable()) impl.ssdp_thread.join();
  if (impl.unicast_thread.joinable()) impl.unicast_thread.join();
  if (impl.ssdp_socket) impl.announce("ssdp:byebye");
  impl.http.stop();
}

}  // namespace corvane::fake_renderer

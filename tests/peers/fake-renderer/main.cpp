// fake-renderer: a small UPnP MediaRenderer for tests. It speaks the real protocol on the
// wire (SSDP, description and SCPDs, AVTransport, RenderingControl, ConnectionManager and,
// when asked, OpenHome SOAP) and really fetches the stream it is told to play.
//
//   fake-renderer --name "Kitchen" --bind 10.77.0.1 --openhome --no-set-next
//                 --fault Play=701 --answer-delay-ms 3000 [--config renderer.json]
//
// Prints "READY http_port=<port> location=<url>" once both sides run; SIGINT or SIGTERM sends
// byebye and exits.

#include <csignal>
#include <iostream>

#include "device.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  using namespace corvane::fake_renderer;
  Config config;
  if (const auto error = parse_arguments(argc, argv, config)) {
    std::cerr << "fake-renderer: " << *error << "\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Device device(config);
  Servers servers(device);
  const auto port = servers.start_http();
  if (port == 0) {
    std::cerr << "fake-renderer: cannot listen on " << config.bind_address << ":" << config.http_port << "\n";
    return 1;
  }
  if (config.ssdp && !servers.start_ssdp()) {
    std::cerr << "fake-renderer: cannot join SSDP on port " << config.ssdp_port << "\n";
    return 1;
  }
  std::cout << "READY http_port=" << port << " location=" << device.location() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  servers.stop();
  return 0;
}

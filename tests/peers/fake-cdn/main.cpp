// fake-cdn: an HTTPS origin for tests, with a certificate authority of its own made at start.
//
//   fake-cdn --pki-dir DIR [--bind 127.0.0.1] [--port 0] [--host NAME]... [--root FOLDER]
//            [--log FILE]
//
// Writes DIR/ca.pem (the CA certificate a client trusts, e.g. through SSL_CERT_FILE),
// DIR/server.pem and DIR/server-key.pem. The server certificate names localhost, 127.0.0.1,
// the bind address and every --host. What it serves and how it misbehaves: content.hpp.
// --log FILE appends one JSON line per answered request (shared/event_log.hpp).
//
// Prints "READY port=<port> base=https://<address>:<port> ca=<DIR/ca.pem>" once it listens;
// SIGINT or SIGTERM stops it.

#include <signal.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "lib/openssl/certificate_authority.hpp"
#include "server.hpp"
#include "shared/event_log.hpp"
#include "shared/server_pki.hpp"
#include "shared/stop_signals.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  fake_cdn::ServerConfig config;
  std::filesystem::path pki_dir;
  std::string log_path;
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "fake-cdn: missing value for " << flag << "\n";
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--pki-dir") pki_dir = value;
    else if (flag == "--bind") config.bind_address = value;
    else if (flag == "--port") config.port = static_cast<std::uint16_t>(std::stoul(value));
    else if (flag == "--host") hosts.push_back(value);
    else if (flag == "--root") config.root = value;
    else if (flag == "--log") log_path = value;
    else {
      std::cerr << "fake-cdn: unknown flag " << flag << "\n";
      return 2;
    }
  }
  if (pki_dir.empty()) {
    std::cerr << "fake-cdn: --pki-dir is required\n";
    return 2;
  }
  if (config.bind_address != "0.0.0.0" && config.bind_address != "127.0.0.1") hosts.push_back(config.bind_address);

  auto credentials = openssl::mint_server_credentials("Corvane Test CA", hosts);
  if (!credentials) {
    std::cerr << "fake-cdn: " << credentials.error().message << "\n";
    return 1;
  }
  if (!peers::write_server_pki(pki_dir, *credentials)) {
    std::cerr << "fake-cdn: cannot write the certificates to " << pki_dir << "\n";
    return 1;
  }
  config.certificate_pem = credentials->certificate_pem + credentials->ca_certificate_pem;
  config.private_key_pem = credentials->private_key_pem;

  const sigset_t signals = corvane::peers::block_stop_signals();
  // A client that hangs up mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  peers::EventLog log(log_path);
  const std::string bind = config.bind_address;
  fake_cdn::Server server(std::move(config), log);
  std::string error;
  const auto port = server.start(error);
  if (port == 0) {
    std::cerr << "fake-cdn: " << error << "\n";
    return 1;
  }
  const std::string host = bind == "0.0.0.0" ? "127.0.0.1" : bind;
  const bool is_v6 = host.find(':') != std::string::npos;
  std::cout << "READY port=" << port << " base=https://" << (is_v6 ? "[" + host + "]" : host) << ":" << port
            << " ca=" << (pki_dir / "ca.pem").string() << std::endl;
  corvane::peers::wait_for_stop_signal(signals);
  server.stop();
  return 0;
}

// fake-cloud: the cloud for tests, over HTTPS with a certificate authority made at start: the
// hosted auth service's token endpoint, the backend's API (fleet diagnostics, field reports,
// device guidance, source reconcile) on a primary and an alternate host, and the web host.
//
//   fake-cloud --pki-dir DIR [--auth ADDRESS] [--api ADDRESS] [--alternate-api ADDRESS]
//              [--web ADDRESS] [--release ADDRESS --release-tree DIR] [--port 0] [--apikey KEY] [--fleet-key KEY]
//              [--token-life SECONDS] [--primary-handshake complete|reset|refuse]
//              [--mode MODE] [--for NAME=MODE ...] [--token TOKEN] [--reconcile MODE]
//              [--log FILE]
//
// Each role given listens on its own address, all on one port (the first role's, any free
// one unless --port is given), so a client that swaps one host for another keeps the port.
// Every route is served on every role, over TLS or, for a client that does not open with a
// TLS handshake (a web view that cannot trust the authority), plain HTTP on the same port;
// the role is what the log names. The control listener
// (plain HTTP, control_routes.cpp) takes the first role's address and a port of its own.
// --primary-handshake reset ends each TLS handshake on the api role with a reset after the
// ClientHello (a plain HTTP request: after the request); refuse binds nothing there, so
// connecting is refused.
//
// Writes DIR/ca.pem (what a client trusts, e.g. through SSL_CERT_FILE), DIR/server.pem and
// DIR/server-key.pem; the server certificate names every listener's address as an IP.
// Token families and scripted faults: token_families.hpp, auth_routes.cpp, control_routes.cpp.
// Device guidance modes (--mode for every device, --for NAME=MODE for one): unknown (default),
// upnp, openhome, bluesound, not-json, slow (5 s). Reconcile wants "Bearer TOKEN" and answers
// by --reconcile: ok (default), unauthorized (401), error (500), silent (never answers).
// Events (--log FILE, shared/event_log.hpp): "request" (cloud.hpp), "upload", "field_report",
// "match", "reconcile".
//
// The release role serves the signed UI bundle pin and the files of --release-tree
// (release_routes.cpp); the pin is signed by a key made at start.
//
// Prints "READY port=P ca=DIR/ca.pem pin_key=BASE64 control=http://A:C" and
// "ROLE=https://A:P" for each role; SIGINT or SIGTERM stops it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cloud.hpp"
#include "common/base64.hpp"
#include "lib/openssl/certificate_authority.hpp"
#include "lib/openssl/ed25519.hpp"
#include "listeners.hpp"
#include "shared/server_pki.hpp"
#include "shared/stop_signals.hpp"

namespace {

using namespace corvane;

struct Options {
  fake_cloud::CloudConfig cloud;
  std::filesystem::path pki_dir;
  std::vector<std::pair<std::string, std::string>> roles;  // role, address; in flag order
  std::uint16_t port = 0;
  bool refuse_primary = false;
  std::string log;
};

// Empty when the flags are usable, else what is wrong with them.
std::string read_flags(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return "missing value for " + flag;
    const std::string value = argv[i + 1];
    auto& cloud = options.cloud;
    if (flag == "--pki-dir") options.pki_dir = value;
    else if (flag == "--auth" || flag == "--api" || flag == "--alternate-api" || flag == "--web" ||
             flag == "--release") {
      options.roles.emplace_back(flag.substr(2), value);
    } else if (flag == "--port") options.port = static_cast<std::uint16_t>(std::stoul(value));
    else if (flag == "--apikey") cloud.apikey = value;
    else if (flag == "--fleet-key") cloud.fleet_key = value;
    else if (flag == "--token-life") cloud.token_life = std::chrono::seconds(std::stoll(value));
    else if (flag == "--primary-handshake" && (value == "complete" || value == "reset" || value == "refuse")) {
      cloud.reset_primary_handshakes = value == "reset";
      options.refuse_primary = value == "refuse";
    } else if (flag == "--mode") cloud.device_mode = value;
    else if (flag == "--for" && value.find('=') != std::string::npos) {
      cloud.device_mode_for[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else if (flag == "--token") cloud.reconcile_token = value;
    else if (flag == "--reconcile") cloud.reconcile_mode = value;
    else if (flag == "--log") options.log = value;
    else if (flag == "--release-tree") cloud.release_tree = value;
    else return "unknown flag " + flag + " " + value;
  }
  if (options.pki_dir.empty()) return "--pki-dir is required";
  if (options.roles.empty()) return "at least one of --auth, --api, --alternate-api, --web, --release is required";
  return {};
}

// A TCP socket bound to `address:port` that never listens: a connection there is refused, and
// no other program can take the port on that address meanwhile. -1 when it cannot be bound.
int reserve_refusing(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return -1;
  }
  const int handle = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  if (::bind(handle, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    ::close(handle);
    return -1;
  }
  return handle;
}

// Every role on its own address, all on one port: `port`, or any free one when it is 0. The
// port, or 0 with `error` set. A refused primary gets a socket that holds the port without
// listening, in `refusing`.
std::uint16_t bind_roles(fake_cloud::Listeners& listeners, const Options& options, std::uint16_t port,
                         int& refusing, std::string& error) {
  for (const auto& [role, address] : options.roles) {
    if (role == "api" && options.refuse_primary) continue;  // once another role has the port
    const auto bound = listeners.add(role, address, port, error);
    if (bound == 0) {
      error = "cannot listen on " + address + " for " + role + ": " + error;
      return 0;
    }
    port = bound;
  }
  if (port == 0) {
    error = "a refused primary needs --port or another role";
    return 0;
  }
  for (const auto& [role, address] : options.roles) {
    if (role != "api" || !options.refuse_primary) continue;
    refusing = reserve_refusing(address, port);
    if (refusing < 0) {
      error = "cannot hold the port on " + address + " for the refused primary";
      return 0;
    }
  }
  return port;
}

std::string origin(const std::string& scheme, const std::string& address, std::uint16_t port) {
  const bool is_v6 = address.find(':') != std::string::npos;
  return scheme + "://" + (is_v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto wrong = read_flags(argc, argv, options); !wrong.empty()) {
    std::cerr << "fake-cloud: " << wrong << "\n";
    return 2;
  }
  std::vector<std::string> hosts = {"localhost"};
  for (const auto& [role, address] : options.roles) hosts.push_back(address);
  auto credentials = openssl::mint_server_credentials("Corvane Test CA", hosts);
  if (!credentials) {
    std::cerr << "fake-cloud: " << credentials.error().message << "\n";
    return 1;
  }
  if (!peers::write_server_pki(options.pki_dir, *credentials)) {
    std::cerr << "fake-cloud: cannot write the certificates to " << options.pki_dir << "\n";
    return 1;
  }

  auto pin_key = openssl::ed25519_generate();
  if (!pin_key) {
    std::cerr << "fake-cloud: " << pin_key.error().message << "\n";
    return 1;
  }
  options.cloud.pin_private_key = pin_key->private_key;

  const sigset_t signals = corvane::peers::block_stop_signals();
  // A client that hangs up mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  peers::EventLog log(options.log);
  fake_cloud::Cloud cloud(options.cloud, log);
  // A port free on the first role's address may be taken on another role's by any other
  // program: then the roles are bound again on another free port. A port given is not changed.
  std::unique_ptr<fake_cloud::Listeners> listeners;
  int refusing = -1;
  std::uint16_t port = 0;
  std::string bind_error;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    if (attempt > 0 && options.port != 0) break;
    listeners.reset();
    listeners = std::make_unique<fake_cloud::Listeners>(
        cloud, credentials->certificate_pem + credentials->ca_certificate_pem, credentials->private_key_pem);
    port = bind_roles(*listeners, options, options.port, refusing, bind_error);
  }
  if (port == 0) {
    std::cerr << "fake-cloud: " << bind_error << "\n";
    return 1;
  }
  std::string ready;
  for (const auto& [role, address] : options.roles) {
    ready += " " + role + "=" + origin("https", address, port);
    if (role == "release") cloud.set_release_origin(origin("https", address, port));
  }
  std::string error;
  const auto& control_address = options.roles.front().second;
  const auto control_port = listeners->add("control", control_address, 0, error);
  if (control_port == 0) {
    std::cerr << "fake-cloud: cannot listen for control on " << control_address << ": " << error << "\n";
    return 1;
  }
  std::cout << "READY port=" << port << " ca=" << (options.pki_dir / "ca.pem").string()
            << " pin_key=" << base64::encode(pin_key->public_key)
            << " control=" << origin("http", control_address, control_port) << ready << std::endl;
  corvane::peers::wait_for_stop_signal(signals);
  listeners->stop();
  if (refusing >= 0) ::close(refusing);
  return 0;
}

#pragma once
// A one-thread HTTPS server on 127.0.0.1 (or another address of the calling thread's network
// namespace) for tests of HTTPS clients, with a certificate of a certificate authority made
// for this server alone, naming its address and any further host names: a client trusts it
// through the CA file
// (`ca_file()`, e.g. with `TrustedCa`), never by verifying less. The handler maps a request's
// path to the raw answer bytes; each connection takes one request and is closed after the
// answer. Every wait is bounded; the destructor joins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "lib/openssl/certificate_authority.hpp"

namespace corvane::testing {

class TinyHttpsServer {
 public:
  using Handler = std::function<std::string(const std::string& path)>;

  explicit TinyHttpsServer(Handler handler, std::string address = "127.0.0.1", std::vector<std::string> names = {},
                           std::uint16_t port = 0)
      : handler_(std::move(handler)), address_(std::move(address)) {
    names.push_back(address_);
    if (!make_context(names)) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t size = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size);
    port_ = ntohs(local.sin_port);
    worker_ = std::thread([this] { serve(); });
  }

  ~TinyHttpsServer() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (listener_ >= 0) ::close(listener_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  TinyHttpsServer(const TinyHttpsServer&) = delete;
  TinyHttpsServer& operator=(const TinyHttpsServer&) = delete;

  bool listening() const { return listener_ >= 0; }
  std::string base() const { return "https://" + address_ + ":" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // The PEM file of the authority that signed this server's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  int requests() const { return requests_.load(); }
  // The head of every request received so far, in order.
  std::vector<std::string> received() const {
    std::lock_guard lock(received_mutex_);
    return received_;
  }

  // A redirect of `status` to `location`, with an empty body.
  static std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Found\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra_headers = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  bool make_context(const std::vector<std::string>& names) {
    auto credentials = openssl::mint_server_credentials("Corvane Test HTTPS Peer CA", names);
    if (!credentials) return false;
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-https-peer-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    folder_ = pattern;
    ca_file_ = folder_ / "ca.pem";
    std::ofstream(ca_file_) << credentials->ca_certificate_pem;
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) return false;
    BIO* certificate_pem = BIO_new_mem_buf(credentials->certificate_pem.data(),
                                           static_cast<int>(credentials->certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(certificate_pem, nullptr, nullptr, nullptr);
    BIO_free(certificate_pem);
    BIO* key_pem = BIO_new_mem_buf(credentials->private_key_pem.data(),
                                   static_cast<int>(credentials->private_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_pem, nullptr, nullptr, nullptr);
    BIO_free(key_pem);
    const bool usable = certificate != nullptr && key != nullptr && SSL_CTX_use_certificate(context_, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(context_, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    return usable;
  }

  void serve() {
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      timeval limit{2, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      SSL* tls = SSL_new(context_);
      SSL_set_fd(tls, connection);
      if (SSL_accept(tls) == 1) answer_one(tls);
      SSL_free(tls);
      ::close(connection);
    }
  }

  void answer_one(SSL* tls) {
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
      const int got = SSL_read(tls, buffer, sizeof buffer);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(received_mutex_);
      received_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    ++requests_;
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string path = first_space == std::string::npos || second_space == std::string::npos
                                 ? std::string()
                                 : head.substr(first_space + 1, second_space - first_space - 1);
    const std::string reply = handler_(path);
    std::size_t written = 0;
    while (written < reply.size()) {
      const int sent = SSL_write(tls, reply.data() + written, static_cast<int>(reply.size() - written));
      if (sent <= 0) return;
      written += static_cast<std::size_t>(sent);
    }
    SSL_shutdown(tls);
  }

  Handler handler_;
  std::string address_;
  std::filesystem::path folder_;
  std::filesystem::path ca_file_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex received_mutex_;
  std::vector<std::string> received_;  // guarded by received_mutex_
  std::thread worker_;
};

}  // namespace corvane::testing

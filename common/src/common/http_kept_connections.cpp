#include "common/http_kept_connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <memory>
#include <functional>
#include <string_view>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/http_response_reader.hpp"
#include "common/net_errors.hpp"

namespace corvane::http_wire {
namespace {

using Clock = std::chrono::steady_clock;

// Peers with an idle connection kept, over all hosts, in shards by peer: each shard keeps its
// share of the bound, and its oldest idle one closes first. The same bound holds for the peers
// whose habit is remembered.
constexpr std::size_t kMaxKeptConnections = 64;
constexpr std::size_t kKeptShards = 8;
constexpr std::size_t kMaxKeptInShard = kMaxKeptConnections / kKeptShards;
// A connection idle this long is not trusted any more: peers drop idle connections after a
// while of their own, and one dropped while our request is on its way fails that request.
constexpr auto kMaxIdle = std::chrono::seconds(30);
// A request that must not be sent twice goes on a kept connection only when the peer has kept
// one before and this one has not stood idle for longer than this: a peer's idle time-out
// falling on the moment the request arrives would lose it.
constexpr auto kMaxIdleForOnce = std::chrono::seconds(2);
// A kept connection found closed after less idle time than this shows a peer that closes its
// connections after each answer without saying so (libupnp's renderers do).
constexpr auto kClosesAfterAnswerWithin = std::chrono::seconds(5);
// How long such a peer's connections go unkept before the client tries keeping one again.
constexpr auto kClosingHabitKept = std::chrono::minutes(10);
constexpr std::size_t kReadBufferBytes = 16 * 1024;
// A request text longer than this (an upload) is not kept with its connection.
constexpr std::size_t kMaxKeptRequestBytes = 64 * 1024;

std::string_view errno_words(int error_number) {
  switch (error_number) {
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case EPIPE: return "Broken pipe";
    case ETIMEDOUT: return "Connection timed out";
    default: return {};
  }
}

std::string system_words(int error_number) {
  if (const auto words = errno_words(error_number); !words.empty()) return std::string(words);
  char buffer[256];
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

// The condition's phrase (where the table has one) before the words of what happened.
std::string cause_for_errno(int error_number, std::string_view what) {
  return net_errors::condition_text(net_errors::condition_for_errno(error_number),
                                    std::string(what) + ": " + system_words(error_number));
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), timeout_ms_(std::exchange(other.timeout_ms_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      timeout_ms_ = std::exchange(other.timeout_ms_, -1);
    }
    return *this;
  }
  ~Socket() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    timeout_ms_ = -1;
  }

  // The send and receive time-out of blocking calls: 0 for none, -1 while not set.
  long timeout_ms() const { return timeout_ms_; }
  void set_timeout_ms(long milliseconds) {
    const timeval limit{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    timeout_ms_ = milliseconds;
  }

 private:
  int fd_ = -1;
  long timeout_ms_ = -1;
};

// A connection and what its requests are written into and its answers read with: kept with it,
// so that a request on a kept connection allocates nothing for the wire. It lives on the heap
// and only its pointer changes hands, so the cache's lock is held for a few pointer moves, not
// for moving its buffers and reader.
struct WireConnection {
  Socket socket;
  std::string request_text;
  ResponseReader reader;
};
using WireConnectionPtr = std::unique_ptr<WireConnection>;

InlineText peer_key_text(std::string_view key) {
  InlineText text;
  text.append(key);
  return text;
}

// Idle connections by peer, one each, and what each peer was seen to do with them: the peers of
// one shard. Aligned to a cache line of its own, so threads on other shards never share its lock's.
class alignas(64) KeptShard {
 public:
  struct Taken {
    WireConnectionPtr connection;  // none when the peer has none idle; without a socket when none to trust
    Clock::duration idle{};
    bool peer_keeps = false;  // the peer was seen keeping its connections
  };

  // The peer's idle connection, or none. `for_once`: the request must not be sent twice, so
  // only a connection of a peer known to keep them, and not idle long, is given. The buffers of
  // a connection not given come all the same. `now`: the request's start, a moment before.
  Taken take(std::string_view key, bool for_once, Clock::time_point now) {
    Taken taken;
    bool untrusted = false;
    {
      std::lock_guard lock(mutex_);  // guards idle_ and habits_
      for (auto at = idle_.begin(); at != idle_.end(); ++at) {
        if (at->key.view() != key) continue;
        taken.idle = now - at->since;
        taken.connection = std::move(at->connection);
        idle_.erase(at);
        const auto habit = habit_of(key);
        taken.peer_keeps = habit && habit->keeps;
        const bool trusted = !for_once || (taken.peer_keeps && taken.idle < kMaxIdleForOnce);
        untrusted = taken.idle >= kMaxIdle || !trusted;
        break;
      }
    }
    if (untrusted) taken.connection->socket.close();
    return taken;
  }

  void keep(std::string_view key, WireConnectionPtr connection) {
    WireConnectionPtr displaced;
    {
      std::lock_guard lock(mutex_);  // guards idle_ and habits_
      const auto habit = habit_of(key);
      if (habit && !habit->keeps && Clock::now() - habit->since < kClosingHabitKept) return;
      auto same = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& idle) { return idle.key.view() == key; });
      if (same == idle_.end() && idle_.size() >= kMaxKeptInShard) same = idle_.begin();
      if (same != idle_.end()) {
        displaced = std::move(same->connection);
        idle_.erase(same);
      }
      idle_.push_back(Idle{peer_key_text(key), std::move(connection), Clock::now()});
    }
  }

  // The peer answered over a connection it had kept (`keeps`), or closed one it had answered on.
  void learn(std::string_view key, bool keeps) {
    std::lock_guard lock(mutex_);  // guards idle_ and habits_
    auto same = std::find_if(habits_.begin(), habits_.end(), [&](const Habit& habit) { return habit.key.view() == key; });
    if (same != habits_.end()) {
      same->keeps = keeps;
      same->since = Clock::now();
      return;
    }
    if (habits_.size() >= kMaxKeptInShard) {
      habits_.erase(std::min_element(habits_.begin(), habits_.end(),
                                     [](const Habit& a, const Habit& b) { return a.since < b.since; }));
    }
    habits_.push_back(Habit{peer_key_text(key), keeps, Clock::now()});
  }

  void drop_all() {
    std::vector<Idle> dropped;
    {
      std::lock_guard lock(mutex_);  // guards idle_ and habits_
      dropped.swap(idle_);
      habits_.clear();
    }
  }

 private:
  struct Idle {
    InlineText key;
    WireConnectionPtr connection;
    Clock::time_point since;
  };
  struct Habit {
    InlineText key;
    bool keeps = false;
    Clock::time_point since;
  };

  // Called with mutex_ held.
  const Habit* habit_of(std::string_view key) const {
    const auto found =
        std::find_if(habits_.begin(), habits_.end(), [&](const Habit& habit) { return habit.key.view() == key; });
    return found == habits_.end() ? nullptr : &*found;
  }

  std::mutex mutex_;
  std::vector<Idle> idle_;     // oldest first; guarded by mutex_
  std::vector<Habit> habits_;  // guarded by mutex_
};

// The cache over its shards: requests to different peers from different threads (a poll of
// each renderer) take different locks.
class KeptConnections {
 public:
  using Taken = KeptShard::Taken;

  Taken take(std::string_view key, bool for_once, Clock::time_point now) { return shard(key).take(key, for_once, now); }
  void keep(std::string_view key, WireConnectionPtr connection) { shard(key).keep(key, std::move(connection)); }
  void learn(std::string_view key, bool keeps) { shard(key).learn(key, keeps); }
  void drop_all() {
    for (auto& shard : shards_) shard.drop_all();
  }

 private:
  KeptShard& shard(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kKeptShards]; }

  std::array<KeptShard, kKeptShards> shards_;
};

// The process's connection cache, like libcurl's: connections outlive the requests, and every
// client of a peer shares them (a renderer's own AVTransport client and the clients still built
// per call), so a renderer has at most one idle connection, all under one cap, dropped at once.
KeptConnections& kept_connections() {
  static KeptConnections connections;
  return connections;
}

// An eventfd the cancellation token writes to, so a wait in progress ends at once.
class CancelWake {
 public:
  explicit CancelWake(const std::shared_ptr<CancellationToken>& token) : token_(token) {
    if (!token_) return;
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) return;
    const int fd = fd_;
    waker_ = token_->add_waker([fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    });
  }
  ~CancelWake() {
    if (waker_ != 0) token_->remove_waker(waker_);
    if (fd_ >= 0) ::close(fd_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  int fd() const { return fd_; }
  bool has_token() const { return token_ != nullptr; }
  bool is_cancelled() const { return token_ && token_->is_cancelled(); }

 private:
  std::shared_ptr<CancellationToken> token_;
  int fd_ = -1;
  std::uint64_t waker_ = 0;
};

enum class Wait { ready, timed_out, cancelled };

// Waits for `events` on `fd` until the deadline (none: Clock::time_point::max()) or a cancel.
Wait wait_for(int fd, short events, Clock::time_point deadline, const CancelWake& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) return Wait::cancelled;
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return Wait::timed_out;
      // Rounded up, so the wait never wakes just before the deadline and spins.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd entries[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
    const int ready = ::poll(entries, cancel.fd() >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (cancel.is_cancelled()) return Wait::cancelled;
    if (ready > 0 && entries[0].revents != 0) return Wait::ready;
  }
}

// A kept connection that has anything to read while no request is out is dead (the peer's
// close, a reset) or out of step (bytes of no answer): either way it is not to be sent on.
bool is_idle_and_open(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

// The request's head and body, written into `text` (whose capacity a kept connection keeps).
void write_request(std::string& text, const PlainHttpTarget& target, const HttpRequest& request,
                   std::string_view user_agent) {
  using namespace std::string_view_literals;
  const bool has_body = request.method == HttpMethod::post || request.method == HttpMethod::delete_with_body;
  text.clear();
  text.reserve(256 + request.body.size());
  text += request.method == HttpMethod::get    ? "GET "sv
          : request.method == HttpMethod::head ? "HEAD "sv
          : request.method == HttpMethod::post ? "POST "sv
                                               : "DELETE "sv;
  if (target.path_and_query.empty() || target.path_and_query.front() == '?') text += '/';
  text += target.path_and_query;
  text += " HTTP/1.1\r\n"sv;
  bool has_host = false;
  bool has_user_agent = false;
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    if (ascii::iequals(header.name, "Content-Length")) continue;
    has_host |= ascii::iequals(header.name, "Host");
    has_user_agent |= ascii::iequals(header.name, "User-Agent");
    has_accept |= ascii::iequals(header.name, "Accept");
    has_content_type |= ascii::iequals(header.name, "Content-Type");
  }
  if (!has_host) text.append("Host: "sv).append(target.host_header()).append("\r\n"sv);
  if (!has_user_agent && !user_agent.empty()) text.append("User-Agent: "sv).append(user_agent).append("\r\n"sv);
  if (!has_accept) text += "Accept: */*\r\n"sv;
  for (const auto& header : request.headers) {
    if (ascii::iequals(header.name, "Content-Length")) continue;
    text.append(header.name).append(": "sv).append(header.value).append("\r\n"sv);
  }
  if (has_body) {
    if (!has_content_type) text += "Content-Type: application/x-www-form-urlencoded\r\n"sv;
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), request.body.size()).ptr;
    text.append("Content-Length: "sv).append(digits, end).append("\r\n"sv);
  }
  text += "\r\n"sv;
  if (has_body) text += request.body;
}

// One request over one connection, and what became of it.
struct Exchange {
  enum class Outcome { answered, failed, cancelled, too_large } outcome = Outcome::failed;
  std::string cause;           // of a failure: the phrase and what happened
  bool sent_nothing = false;   // the connection failed before it took a byte of the request
  bool got_nothing = false;    // nothing of an answer came before the failure
  bool peer_reset = false;     // the failure was the peer's reset
  bool peer_closed = false;    // the peer closed or reset the connection (no time-out)
  bool keeps_connection = false;
};

class RequestRun {
 public:
  RequestRun(const PlainHttpTarget& target, const HttpRequest& request, std::string_view user_agent)
      : target_(target), request_(request), user_agent_(user_agent), cancel_(request.cancellation), started_(Clock::now()) {
    if (request.total_timeout.count() > 0) deadline_ = started_ + request.total_timeout;
    connect_deadline_ = deadline_;
    if (request.connect_timeout.count() > 0) {
      connect_deadline_ = std::min(deadline_, started_ + request.connect_timeout);
    }
  }

  Result<HttpResponse> run() {
    auto& connections = kept_connections();
    const auto key = target_.peer_key.view();
    auto taken = connections.take(key, !is_safe_to_resend(), started_);
    WireConnectionPtr connection =
        taken.connection ? std::move(taken.connection) : std::make_unique<WireConnection>();
    Socket& socket = connection->socket;
    bool reused = socket.fd() >= 0;
    // A connection the peer closed while it was idle: nothing was sent on it, so any request
    // may go on a new one. A request safe to resend skips the look (a system call on every
    // poll): should the connection turn out dead, it is sent again on a new one anyway.
    if (reused && !is_safe_to_resend() && !is_idle_and_open(socket.fd())) {
      socket.close();
      reused = false;
      if (taken.idle < kClosesAfterAnswerWithin) connections.learn(key, false);
    }
    // Written once: a second attempt sends the same bytes on a new connection.
    write_request(connection->request_text, target_, request_, user_agent_);
    for (int attempt = 0;; ++attempt) {
      if (socket.fd() < 0) {
        auto connected = connect();
        if (!connected) return std::move(connected).error();
        socket = std::move(*connected);
      }
      response_ = HttpResponse{};
      Exchange exchange = exchange_over(*connection);
      switch (exchange.outcome) {
        case Exchange::Outcome::answered:
          if (reused && !taken.peer_keeps) connections.learn(key, true);
          if (exchange.keeps_connection) {
            if (connection->request_text.capacity() > kMaxKeptRequestBytes) std::string().swap(connection->request_text);
            connections.keep(key, std::move(connection));
          }
          response_.effective_url = request_.url;
          return std::move(response_);
        case Exchange::Outcome::cancelled:
          return Error(std::string(kHttpCancelledText));
        case Exchange::Outcome::too_large:
          return Error(std::string(kHttpBodyTooLargeText));
        case Exchange::Outcome::failed:
          break;
      }
      socket.close();
      if (reused && exchange.got_nothing && exchange.peer_closed && taken.idle < kClosesAfterAnswerWithin) {
        connections.learn(key, false);
      }
      const bool may_resend = exchange.sent_nothing || exchange.peer_reset || is_safe_to_resend();
      if (!(reused && attempt == 0 && exchange.got_nothing && may_resend)) return failure(exchange.cause);
      reused = false;
    }
  }

 private:
  bool is_safe_to_resend() const {
    return request_.method == HttpMethod::get || request_.method == HttpMethod::head || request_.safe_to_resend;
  }

  Error failure(std::string_view cause) const {
    const std::string_view url = request_.url;
    return Error(net_errors::sending_request_error(url.substr(0, url.find('?')), cause));
  }

  std::string timed_out_cause() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    return net_errors::condition_text(
        net_errors::Condition::TimedOut,
        "Operation timed out after " + std::to_string(elapsed) + " milliseconds with " + std::to_string(received_) +
            " bytes received");
  }

  Result<Socket> connect() {
    sockaddr_storage address{};
    socklen_t address_size = 0;
    if (target_.is_ipv6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(target_.port);
      ::inet_pton(AF_INET6, target_.address.c_str(), &v6.sin6_addr);
      address_size = sizeof v6;
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(target_.port);
      ::inet_pton(AF_INET, target_.address.c_str(), &v4.sin_addr);
      address_size = sizeof v4;
    }
    const std::string what =
        "Failed to connect to " + std::string(target_.address.view()) + " port " + std::to_string(target_.port);
    Socket socket(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return failure(cause_for_errno(errno, what));
    const int one = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), address_size) != 0) {
      if (errno != EINPROGRESS) return failure(cause_for_errno(errno, what));
      switch (wait_for(socket.fd(), POLLOUT, connect_deadline_, cancel_)) {
        case Wait::cancelled:
          return Error(std::string(kHttpCancelledText));
        case Wait::timed_out: {
          const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
          return failure(std::string(net_errors::kConnectTimedOut) + ": Connection timed out after " +
                         std::to_string(elapsed) + " milliseconds");
        }
        case Wait::ready:
          break;
      }
      int error = 0;
      socklen_t error_size = sizeof error;
      ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &error_size);
      if (error != 0) return failure(cause_for_errno(error, what));
    }
    // Blocking from here: a call that must not block says so itself (MSG_DONTWAIT).
    ::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) & ~O_NONBLOCK);
    return socket;
  }

  // Without a cancellation to watch, a send or receive blocks in the kernel under the socket's
  // own time-out: one system call where a wait would take two.
  bool blocks_in_calls() const { return !cancel_.has_token(); }

  // Before a blocking call: the socket's time-out is what is left of the request's time, give or
  // take a little (set again only when it is not, which a request of the same limits as the last
  // seldom needs). False, with the outcome set, when no time is left.
  bool arm_timeout(Socket& socket, Exchange& exchange) {
    constexpr long kSlackMs = 10;
    long wanted = 0;
    if (deadline_ != Clock::time_point::max()) {
      wanted = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count());
      if (wanted <= 0) {
        exchange.outcome = Exchange::Outcome::failed;
        exchange.cause = timed_out_cause();
        return false;
      }
    }
    const long set = socket.timeout_ms();
    const bool fits = wanted == 0 ? set == 0 : set >= wanted && set <= wanted + kSlackMs;
    if (!fits) socket.set_timeout_ms(wanted);
    return true;
  }

  // Waits until the socket is ready for the call (blocking calls wait in the call itself).
  bool before_call(Socket& socket, short events, Exchange& exchange) {
    return blocks_in_calls() ? arm_timeout(socket, exchange) : wait_or_fail(socket.fd(), events, exchange);
  }

  int call_flags() const { return MSG_NOSIGNAL | (blocks_in_calls() ? 0 : MSG_DONTWAIT); }

  Exchange exchange_over(WireConnection& connection) {
    Exchange exchange;
    received_ = 0;
    Socket& socket = connection.socket;
    const std::string_view text = connection.request_text;
    std::size_t sent = 0;
    while (sent < text.size()) {
      if (blocks_in_calls() && !arm_timeout(socket, exchange)) return exchange;
      const auto written = ::send(socket.fd(), text.data() + sent, text.size() - sent, call_flags());
      if (written >= 0) {
        sent += static_cast<std::size_t>(written);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        exchange.sent_nothing = sent == 0;
        exchange.got_nothing = true;
        exchange.peer_reset = errno == ECONNRESET;
        exchange.peer_closed = errno == ECONNRESET || errno == EPIPE;
        exchange.cause = cause_for_errno(errno, "Send failure");
        return exchange;
      }
      if (blocks_in_calls()) {
        exchange.cause = timed_out_cause();
        return exchange;
      }
      if (!wait_or_fail(socket.fd(), POLLOUT, exchange)) return exchange;
    }
    return read_answer(connection, exchange);
  }

  // False (with the outcome set) when the wait ended by time-out or cancel.
  bool wait_or_fail(int fd, short events, Exchange& exchange) {
    switch (wait_for(fd, events, deadline_, cancel_)) {
      case Wait::ready:
        return true;
      case Wait::cancelled:
        exchange.outcome = Exchange::Outcome::cancelled;
        return false;
      case Wait::timed_out:
        exchange.outcome = Exchange::Outcome::failed;
        exchange.cause = timed_out_cause();
        return false;
    }
    return false;
  }

  // The answer's head and body as the reader gives them, into the response or the request's
  // hooks, with the body cap. One object, so the body sink the reader calls captures one pointer
  // and is built without an allocation.
  struct Intake {
    RequestRun& run;
    ResponseReader& reader;
    bool head_reported = false;
    bool stopped = false;
    bool too_large = false;
    std::size_t body_bytes = 0;

    bool report_head() {
      if (head_reported) return true;
      head_reported = true;
      const auto& head = reader.head();
      auto& response = run.response_;
      const std::size_t cap = run.request_.max_response_bytes;
      response.status = head.status;
      if (run.request_.wants_headers) reader.copy_headers(response.headers);
      if (cap > 0 && head.framing == BodyFraming::content_length && head.content_length > cap) {
        too_large = true;
        return false;
      }
      // The body in one allocation where its length is told (a length past this is not believed
      // ahead of its bytes).
      constexpr std::uint64_t kMaxReservedBody = 64 * 1024;
      if (head.framing == BodyFraming::content_length && !run.request_.on_body_chunk) {
        response.body.reserve(static_cast<std::size_t>(std::min(head.content_length, kMaxReservedBody)));
      }
      if (!run.request_.on_head) return true;
      response.effective_url = run.request_.url;
      if (!run.request_.on_head(response)) {
        stopped = true;
        return false;
      }
      return true;
    }

    bool take_body(std::string_view chunk) {
      if (!report_head()) return false;
      const std::size_t cap = run.request_.max_response_bytes;
      body_bytes += chunk.size();
      if (cap > 0 && body_bytes > cap) {
        too_large = true;
        return false;
      }
      if (run.request_.on_body_chunk) {
        if (!run.request_.on_body_chunk(chunk)) {
          stopped = true;
          return false;
        }
        return true;
      }
      run.response_.body.append(chunk);
      return true;
    }
  };

  Exchange read_answer(WireConnection& connection, Exchange& exchange) {
    Socket& socket = connection.socket;
    ResponseReader& reader = connection.reader;
    reader.reset(request_.method == HttpMethod::head);
    Intake intake{*this, reader};
    const std::function<bool(std::string_view)> on_body = [&intake](std::string_view chunk) {
      return intake.take_body(chunk);
    };
    char buffer[kReadBufferBytes];
    for (;;) {
      if (!before_call(socket, POLLIN, exchange)) {
        exchange.got_nothing = received_ == 0;
        return exchange;
      }
      const auto got = ::recv(socket.fd(), buffer, sizeof buffer, call_flags());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!blocks_in_calls()) continue;
          exchange.got_nothing = received_ == 0;
          exchange.cause = timed_out_cause();
          return exchange;
        }
        exchange.got_nothing = received_ == 0;
        exchange.peer_reset = errno == ECONNRESET;
        exchange.peer_closed = exchange.peer_reset;
        exchange.cause = cause_for_errno(errno, "Recv failure");
        return exchange;
      }
      if (got == 0) {
        reader.finish();
        if (reader.state() == ResponseReader::State::complete) break;
        exchange.got_nothing = received_ == 0;
        exchange.peer_closed = true;
        exchange.cause = net_errors::condition_text(net_errors::Condition::EarlyEof,
                                                    received_ == 0 ? "Empty reply from server" : reader.error());
        return exchange;
      }
      received_ += static_cast<std::size_t>(got);
      const auto bytes = std::string_view(buffer, static_cast<std::size_t>(got));
      const auto used = reader.feed(bytes, on_body);
      if (reader.has_head() && !intake.report_head()) {
        exchange.outcome = intake.too_large ? Exchange::Outcome::too_large : Exchange::Outcome::cancelled;
        return exchange;
      }
      if (reader.state() == ResponseReader::State::failed) {
        if (intake.too_large) exchange.outcome = Exchange::Outcome::too_large;
        else if (intake.stopped) exchange.outcome = Exchange::Outcome::cancelled;
        else exchange.cause = "invalid HTTP response: " + reader.error();
        return exchange;
      }
      if (reader.state() == ResponseReader::State::complete) {
        // Bytes past the answer belong to no request: the connection is out of step.
        exchange.keeps_connection = reader.head().keeps_connection && used == bytes.size();
        break;
      }
    }
    if (!intake.report_head()) {
      exchange.outcome = intake.too_large ? Exchange::Outcome::too_large : Exchange::Outcome::cancelled;
      return exchange;
    }
    exchange.outcome = Exchange::Outcome::answered;
    return exchange;
  }

  const PlainHttpTarget& target_;
  const HttpRequest& request_;
  const std::string_view user_agent_;
  CancelWake cancel_;
  const Clock::time_point started_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point connect_deadline_ = Clock::time_point::max();
  std::size_t received_ = 0;
  HttpResponse response_;
};

bool is_request_line_safe(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

}  // namespace

bool InlineText::append(std::string_view text) {
  if (text.size() > kCapacity - size_) return false;
  std::copy(text.begin(), text.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += text.size();
  bytes_[size_] = '\0';
  return true;
}

std::optional<PlainHttpTarget> plain_http_target(std::string_view url) {
  if (!ascii::istarts_with(url, "http://")) return std::nullopt;
  url.remove_prefix(7);
  url = url.substr(0, url.find('#'));
  // One look per byte (find_first_of would search its set for each).
  const auto authority_end = static_cast<std::size_t>(
      std::find_if(url.begin(), url.end(), [](char c) { return c == '/' || c == '?'; }) - url.begin());
  const auto authority = url.substr(0, authority_end);
  const auto rest = url.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos || !is_request_line_safe(rest)) {
    return std::nullopt;
  }
  PlainHttpTarget target;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    target.is_ipv6 = true;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // The longest address literal is 45 bytes; a longer host is none.
  if (host.size() > INET6_ADDRSTRLEN || !target.address.append(host)) return std::nullopt;
  unsigned char parsed[sizeof(in6_addr)];
  if (::inet_pton(target.is_ipv6 ? AF_INET6 : AF_INET, target.address.c_str(), parsed) != 1) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    for (const char c : port) {
      if (!ascii::is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    target.port = static_cast<std::uint16_t>(value);
  }
  char digits[8];
  const auto digits_end = std::to_chars(std::begin(digits), std::end(digits), target.port).ptr;
  if (target.is_ipv6) target.peer_key.append("[");
  target.peer_key.append(host);
  if (target.is_ipv6) target.peer_key.append("]");
  target.host_header_size = target.peer_key.view().size();
  target.peer_key.append(":");
  target.peer_key.append(std::string_view(digits, static_cast<std::size_t>(digits_end - digits)));
  if (target.port != 80) target.host_header_size = target.peer_key.view().size();
  target.path_and_query = rest;
  return target;
}

Result<HttpResponse> send_over_kept_connection(const PlainHttpTarget& target, const HttpRequest& request,
                                               std::string_view user_agent) {
  if (request.cancellation && request.cancellation->is_cancelled()) return Error(std::string(kHttpCancelledText));
  return RequestRun(target, request, user_agent).run();
}

void drop_kept_connections() { kept_connections().drop_all(); }

}  // namespace corvane::http_wire

#include "service_control/instance_liveness.hpp"

#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "ipc/ipc_client.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"
#include "service_control/daemon.hpp"
#include "service_control/port_holder.hpp"

namespace corvane::instance_liveness {
namespace {

constexpr std::string_view kTarget = "corvane_connector_core::instance_liveness";
constexpr std::chrono::milliseconds kStepLimit{400};
constexpr std::uint16_t kCanonicalPort = 8888;


std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void write_record(const HandoffRecord& record) {
  const auto path = daemon::handoff_record_path();
  if (!fs::create_private_dirs(path.parent_path())) return;
  // Atomic: the other program reads this file at any moment and must never see half of it.
  (void)fs::write_file_atomic(path, handoff_record_json(record), fs::FileMode::Private);
}

void remove_record() {
  std::error_code error;
  std::filesystem::remove(daemon::handoff_record_path(), error);
}

void end_handoff(OwnHandoff& own) {
  own.phase.store(0);
  remove_record();
  CORVANE_LOG_INFO(kTarget, "[InstanceGuard] handoff ended \u2014 guard resumed");
}

std::optional<HandoffRecord> record_from(const nlohmann::json& value) {
  HandoffRecord record;
  if (value.is_array()) {
    if (value.size() != 4 || !value[0].is_string() || !value[1].is_number_unsigned() ||
        !value[2].is_number_unsigned() || !value[3].is_string()) {
      return std::nullopt;
    }
    if (value[2].get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    return HandoffRecord{value[0].get<std::string>(), value[1].get<std::uint64_t>(),
                         static_cast<std::uint32_t>(value[2].get<std::uint64_t>()), value[3].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  const auto phase = value.find("phase");
  const auto started = value.find("started_ms");
  const auto initiator = value.find("initiator_pid");
  const auto reason = value.find("reason");
  if (phase == value.end() || started == value.end() || initiator == value.end() || reason == value.end()) {
    return std::nullopt;
  }
  if (!phase->is_string() || !started->is_number_unsigned() || !initiator->is_number_unsigned() ||
      !reason->is_string() || initiator->get<std::uint64_t>() > UINT32_MAX) {
    return std::nullopt;
  }
  record.phase = phase->get<std::string>();
  record.started_ms = started->get<std::uint64_t>();
  record.initiator_pid = static_cast<std::uint32_t>(initiator->get<std::uint64_t>());
  record.reason = reason->get<std::string>();
  return record;
}

}  // namespace

std::string_view phase_name(HandoffPhase phase) {
  switch (phase) {
    case HandoffPhase::Drain: return "drain";
    case HandoffPhase::Handoff: return "handoff";
    case HandoffPhase::Respawn: return "respawn";
  }
  return "drain";
}

std::optional<HandoffPhase> phase_from_name(std::string_view name) {
  if (name == "drain") return HandoffPhase::Drain;
  if (name == "handoff") return HandoffPhase::Handoff;
  if (name == "respawn") return HandoffPhase::Respawn;
  return std::nullopt;
}

std::optional<HandoffRecord> parse_handoff_record(std::string_view text) {
  // The strict reader refuses repeated keys and trailing text, as the record's rules ask.
  auto value = json::parse_strict(text, 64 * 1024);
  if (!value) return std::nullopt;
  return record_from(value.value());
}

std::string handoff_record_json(const HandoffRecord& record) {
  nlohmann::ordered_json value;
  value["phase"] = record.phase;
  value["started_ms"] = record.started_ms;
  value["initiator_pid"] = record.initiator_pid;
  value["reason"] = record.reason;
  return value.dump();
}

std::optional<HandoffRecord> read_handoff_record() {
  auto text = fs::read_file(daemon::handoff_record_path(), 64 * 1024);
  if (!text) return std::nullopt;
  return parse_handoff_record(text.value());
}

std::optional<HandoffPhase> current_handoff_phase(const OwnHandoff& own) {
  if (const std::uint8_t phase = own.phase.load(); phase != 0) return static_cast<HandoffPhase>(phase - 1);
  return recorded_handoff_phase();
}

std::optional<HandoffPhase> recorded_handoff_phase() {
  const auto record = read_handoff_record();
  if (!record) return std::nullopt;
  const std::uint64_t now = now_unix_ms();
  const std::uint64_t age = record->started_ms > now ? 0 : now - record->started_ms;
  if (age > static_cast<std::uint64_t>(kHandoffFreshness.count())) {
    remove_record();
    return std::nullopt;
  }
  return phase_from_name(record->phase);
}

HandoffGuard::~HandoffGuard() {
  if (own_ != nullptr) end_handoff(*own_);
}

void HandoffGuard::finish() {
  if (own_ == nullptr) return;
  OwnHandoff& own = *own_;
  own_ = nullptr;
  end_handoff(own);
}

HandoffGuard begin_instance_handoff(OwnHandoff& own, HandoffPhase phase, std::string_view reason) {
  own.phase.store(static_cast<std::uint8_t>(phase) + 1);
  write_record({std::string(phase_name(phase)), now_unix_ms(), static_cast<std::uint32_t>(::getpid()),
                std::string(reason)});
  CORVANE_LOG_INFO(kTarget, "[InstanceGuard] handoff phase={} reason={} \u2014 guard standing down", phase_name(phase),
                   reason);
  diagnostic_log::log("info", "InstanceGuard", "handoff_started",
                      {{"phase", phase_name(phase)}, {"reason", std::string(reason)}, {"pid", ::getpid()}});
  HandoffGuard guard;
  guard.own_ = &own;
  return guard;
}

void set_handoff_phase(OwnHandoff& own, HandoffPhase phase) {
  own.phase.store(static_cast<std::uint8_t>(phase) + 1);
  HandoffRecord record = read_handoff_record().value_or(
      HandoffRecord{"", 0, static_cast<std::uint32_t>(::getpid()), "update"});
  record.phase = std::string(phase_name(phase));
  // Each phase renews the start: a replacement that takes longer than the freshness window
  // must not look finished to the other program while it still runs.
  record.started_ms = now_unix_ms();
  write_record(record);
  CORVANE_LOG_INFO(kTarget, "[InstanceGuard] handoff phase={} \u2014 guard standing down", phase_name(phase));
}

nlohmann::json instance_identity_json(bool is_service, const OwnHandoff& own) {
  return {{"handoff", current_handoff_phase(own).has_value()},
          {"ok", true},
          {"pid", ::getpid()},
          {"role", is_service ? "service" : "gui"},
          {"version", CORVANE_VERSION}};
}

std::optional<InstanceIdentity> parse_instance_json(std::string_view text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto role = value.find("role");
  if (role == value.end() || !role->is_string()) return std::nullopt;
  const auto& role_text = role->get_ref<const std::string&>();
  if (role_text != "gui" && role_text != "service") return std::nullopt;
  const auto pid = value.find("pid");
  if (pid == value.end() || !pid->is_number_integer()) return std::nullopt;
  if (pid->is_number_unsigned() ? pid->get<std::uint64_t>() > UINT32_MAX || pid->get<std::uint64_t>() == 0
                                : pid->get<std::int64_t>() <= 0 || pid->get<std::int64_t>() > INT64_C(4294967295)) {
    return std::nullopt;
  }
  InstanceIdentity identity;
  identity.pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());
  identity.is_service = role_text == "service";
  if (const auto version = value.find("version"); version != value.end() && version->is_string()) {
    identity.version = version->get<std::string>();
  }
  if (const auto handoff = value.find("handoff"); handoff != value.end() && handoff->is_boolean()) {
    identity.handoff = handoff->get<bool>();
  }
  return identity;
}

std::optional<InstanceIdentity> ipc_handshake_sync() {
  std::error_code error;
  const auto socket = daemon::socket_path();
  if (!std::filesystem::exists(std::filesystem::symlink_status(socket, error))) return std::nullopt;
  auto line = ipc::exchange_line(socket, "instance", kStepLimit);
  if (!line) return std::nullopt;
  return parse_instance_json(line.value());
}

std::optional<std::string> http_exchange(std::uint16_t port, std::string_view method, std::string_view path) {
  fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd wait{fd.get(), POLLOUT, 0};
    if (::poll(&wait, 1, static_cast<int>(kStepLimit.count())) <= 0) return std::nullopt;
    int socket_error = 0;
    socklen_t length = sizeof(socket_error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &socket_error, &length) != 0 || socket_error != 0) {
      return std::nullopt;
    }
  }
  const std::string request =
      std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string reply;
  char buffer[8192];
  while (reply.size() < 64 * 1024) {
    pollfd wait{fd.get(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(kStepLimit.count())) <= 0) return std::nullopt;
    const ssize_t got = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  if (reply.find("HTTP/1.1 200") == std::string::npos) return std::nullopt;
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string_view body = std::string_view(reply).substr(head_end + 4);
  if (const auto next = body.find("\r\n\r\n"); next != std::string_view::npos) body = body.substr(0, next);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
  while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  return std::string(body);
}

PeerHandshake handshake_peer_on_port(const OwnHandoff& own, std::uint16_t port) {
  if (current_handoff_phase(own)) return {HandshakeKind::HandoffInFlight, {}};
  std::optional<InstanceIdentity> identity;
  if (const auto body = http_exchange(port, "GET", "/instance")) identity = parse_instance_json(*body);
  if (identity) {
    CORVANE_LOG_INFO(kTarget, "[InstanceGuard] liveness handshake peer={} pid={} version={} via=http \u2014 stand down, never terminate",
                     identity->is_service ? "service" : "gui", identity->pid, identity->version);
  } else if (port == kCanonicalPort) {
    identity = ipc_handshake_sync();
    if (identity) {
      CORVANE_LOG_INFO(kTarget, "[InstanceGuard] liveness handshake peer={} pid={} version={} via=ipc \u2014 stand down, never terminate",
                       identity->is_service ? "service" : "gui", identity->pid, identity->version);
    }
  }
  if (!identity) return {};
  if (identity->handoff) return {HandshakeKind::HandoffInFlight, {}};
  return {HandshakeKind::Identity, *identity};
}

bool request_canonical_yield(std::uint16_t port, std::chrono::milliseconds limit) {
  (void)http_exchange(port, "POST", "/instance/yield-canonical");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!port_holder::pid_holding_tcp_port(port)) {
      CORVANE_LOG_INFO(kTarget, "[InstanceGuard] peer yielded port {}", port);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  CORVANE_LOG_INFO(kTarget, "[InstanceGuard] peer kept port {} after yield request \u2014 binding fallback, not terminating",
                   port);
  return false;
}

std::string_view source_name(LivenessSource source) {
  switch (source) {
    case LivenessSource::Lockfile: return "lockfile";
    case LivenessSource::PortHolder: return "port_holder";
    case LivenessSource::Ipc: return "ipc";
    case LivenessSource::HttpInstance: return "http_instance";
  }
  return "lockfile";
}

LivenessOutcome probe_daemon_liveness() {
  if (const auto pid = daemon::running_service_pid()) return {true, *pid, LivenessSource::Lockfile};
  if (const auto holder = port_holder::pid_holding_tcp_port(kCanonicalPort);
      holder && daemon::is_corvane_service_pid(*holder)) {
    CORVANE_LOG_INFO(kTarget, "[DaemonLiveness] false-negative avoided: lockfile empty but service pid={} holds {}",
                     *holder, kCanonicalPort);
    diagnostic_log::log("info", "DaemonLiveness", "false_negative_avoided_port_holder",
                        {{"pid", *holder}, {"port", kCanonicalPort}});
    return {true, *holder, LivenessSource::PortHolder};
  }
  if (const auto identity = ipc_handshake_sync(); identity && identity->is_service) {
    return {true, identity->pid, LivenessSource::Ipc};
  }
  if (const auto body = http_exchange(kCanonicalPort, "GET", "/instance")) {
    if (const auto identity = parse_instance_json(*body); identity && identity->is_service) {
      return {true, identity->pid, LivenessSource::HttpInstance};
    }
  }
  return {};
}

LivenessOutcome probe_daemon_liveness_with_retry() {
  constexpr std::chrono::milliseconds kDelays[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(80),
                                                   std::chrono::milliseconds(200), std::chrono::milliseconds(450)};
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::this_thread::sleep_for(kDelays[attempt]);
    const LivenessOutcome outcome = probe_daemon_liveness();
    CORVANE_LOG_INFO(kTarget, "[DaemonLiveness] probe retry attempt={} result={} source={}", attempt,
                     outcome.running ? "running" : "not_running",
                     outcome.running ? source_name(outcome.source) : "none");
    if (outcome.running) return outcome;
    if (attempt == 0) {
      std::error_code error;
      const bool any_evidence = std::filesystem::exists(daemon::lockfile_path(), error) ||
                                std::filesystem::exists(std::filesystem::symlink_status(daemon::socket_path(), error)) ||
                                port_holder::pid_holding_tcp_port(kCanonicalPort).has_value();
      if (!any_evidence) break;
    }
  }
  diagnostic_log::log("info", "DaemonLiveness", "probe_surrender_not_running", {{"attempts", 4}});
  return {};
}

}  // namespace corvane::instance_liveness

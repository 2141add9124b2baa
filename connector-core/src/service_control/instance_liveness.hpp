#pragma once
// Who a process is (role "gui" or "service"), whether the background service lives, and the
// hand-off window the application announces in "instance_handoff.json" while it replaces the
// service, so that the guards of both programs stand down instead of treating the restarting
// peer as stale.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::instance_liveness {

enum class HandoffPhase : std::uint8_t { Drain = 0, Handoff = 1, Respawn = 2 };
std::string_view phase_name(HandoffPhase phase);
std::optional<HandoffPhase> phase_from_name(std::string_view name);

inline constexpr std::chrono::milliseconds kHandoffFreshness{45'000};

struct HandoffRecord {
  std::string phase;
  std::uint64_t started_ms = 0;
  std::uint32_t initiator_pid = 0;
  std::string reason;
  bool operator==(const HandoffRecord&) const = default;
};

// All four keys required, once each; other keys skipped; the four values as an array too.
std::optional<HandoffRecord> parse_handoff_record(std::string_view text);
std::string handoff_record_json(const HandoffRecord& record);
std::optional<HandoffRecord> read_handoff_record();

// The hand-off a program runs itself (the application replacing the service), from its begin to
// its end. A program keeps one for its life (the sign-in's state holds it; the service never
// raises its own); any thread.
struct OwnHandoff {
  // 0: none; otherwise the phase + 1.
  std::atomic<std::uint8_t> phase{0};
};

// The file's phase while it is at most 45 s old (an older file is removed).
std::optional<HandoffPhase> recorded_handoff_phase();
// The phase of the hand-off `own` runs, else the file's.
std::optional<HandoffPhase> current_handoff_phase(const OwnHandoff& own);

// One hand-off of a program: raised in its `OwnHandoff` and written at begin, renewed at every
// phase (so a long replacement never looks finished to the other program), ended and removed
// at finish or drop.
class HandoffGuard {
 public:
  HandoffGuard() = default;
  HandoffGuard(HandoffGuard&& other) noexcept : own_(other.own_) { other.own_ = nullptr; }
  HandoffGuard& operator=(HandoffGuard&&) = delete;
  HandoffGuard(const HandoffGuard&) = delete;
  ~HandoffGuard();
  void finish();

 private:
  friend HandoffGuard begin_instance_handoff(OwnHandoff&, HandoffPhase, std::string_view);
  OwnHandoff* own_ = nullptr;  // while active
};
HandoffGuard begin_instance_handoff(OwnHandoff& own, HandoffPhase phase, std::string_view reason);
void set_handoff_phase(OwnHandoff& own, HandoffPhase phase);

// {"handoff","ok","pid","role","version"}, keys sorted; the role is "service" for the background
// service answering (`is_service`), "gui" for the app, and the hand-off `own`'s or the file's.
nlohmann::json instance_identity_json(bool is_service, const OwnHandoff& own);

struct InstanceIdentity {
  std::string version;
  std::uint32_t pid = 0;
  bool is_service = false;
  bool handoff = false;
};
std::optional<InstanceIdentity> parse_instance_json(std::string_view text);

// "instance" over the service socket, 400 ms per step.
std::optional<InstanceIdentity> ipc_handshake_sync();
// A raw HTTP/1.1 exchange with 127.0.0.1:port, 400 ms per step; the body of a 200 reply.
std::optional<std::string> http_exchange(std::uint16_t port, std::string_view method, std::string_view path);

// What answered on a port: an identity, nothing, or a hand-off (of this process or the peer).
enum class HandshakeKind { Identity, NoAnswer, HandoffInFlight };
struct PeerHandshake {
  HandshakeKind kind = HandshakeKind::NoAnswer;
  InstanceIdentity identity;  // with Identity only
};
// GET /instance on the port; on 8888 the service socket as well. Never contacts anyone while a
// hand-off runs (`own`, or the file's).
PeerHandshake handshake_peer_on_port(const OwnHandoff& own, std::uint16_t port);
// Asks the peer on `port` to give the port up, then watches until it is free or `limit` passed.
bool request_canonical_yield(std::uint16_t port, std::chrono::milliseconds limit);

enum class LivenessSource { Lockfile, PortHolder, Ipc, HttpInstance };
std::string_view source_name(LivenessSource source);
struct LivenessOutcome {
  bool running = false;
  std::uint32_t pid = 0;
  LivenessSource source = LivenessSource::Lockfile;
};
LivenessOutcome probe_daemon_liveness();
LivenessOutcome probe_daemon_liveness_with_retry();

}  // namespace corvane::instance_liveness

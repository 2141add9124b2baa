#pragma once
// Holds back library events that arrive faster than the page can use them: each stream emits
// at most once a second and keeps only its latest held-back payload, and a payload that ends a
// phase first releases everything held back on every stream, then goes out itself.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"

namespace corvane::events {
class EventSink;
}

namespace corvane::frontend_emit_coalesce {

enum class FrontendStream { ScanProgress, WalkHeartbeat, IncrementalMaterialize };

std::string_view stream_label(FrontendStream stream);
std::string_view stream_event_name(FrontendStream stream);

struct CoalescedEmit {
  FrontendStream stream;
  nlohmann::json payload;
};

struct StreamSlot {
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  std::optional<nlohmann::json> pending;
  std::uint64_t emitted = 0;
  std::uint64_t coalesced = 0;
  bool coalesce_logged = false;
};

class FrontendEmitCoalescer {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kInterval{1};

  std::optional<CoalescedEmit> submit(FrontendStream stream, nlohmann::json payload, Instant now,
                                      bool terminal);
  CoalescedEmit release(FrontendStream stream, nlohmann::json payload, Instant now);
  std::vector<CoalescedEmit> flush_all(Instant now);

  const std::map<FrontendStream, StreamSlot>& slots() const { return slots_; }

 private:
  std::map<FrontendStream, StreamSlot> slots_;
};

// The entry point of every caller: the events to send now, in order, through `coalescer` (the
// engine handle's). A terminal payload comes last, after every held-back payload of every stream.
std::vector<CoalescedEmit> take_live_emits(PoisonMutex<FrontendEmitCoalescer>& coalescer, FrontendStream stream,
                                           nlohmann::json payload, bool terminal);

// The stream of a scan-progress payload and whether it ends a phase.
std::pair<FrontendStream, bool> classify_scan_progress(const nlohmann::json& payload);

// Sends each entry in order as the event named after its stream; a failed emit is skipped.
// Without a sink nothing is sent.
void emit_coalesced(const std::vector<CoalescedEmit>& emits, events::EventSink* sink);

}  // namespace corvane::frontend_emit_coalesce

#include "local_library/engine_handle/frontend_emit_coalesce.hpp"

#include <limits>

#include "common/poison_mutex.hpp"
#include "ipc/events.hpp"
#include "logging/logging.hpp"

namespace corvane::frontend_emit_coalesce {
namespace {

constexpr std::string_view kTarget = "frontend_emit";

void add_saturating(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

std::uint64_t sum_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string_view stream_label(FrontendStream stream) {
  switch (stream) {
    case FrontendStream::ScanProgress:
      return "scan-progress";
    case FrontendStream::WalkHeartbeat:
      return "walk-heartbeat";
    case FrontendStream::IncrementalMaterialize:
      return "incremental-materialize";
  }
  return "scan-progress";
}

std::string_view stream_event_name(FrontendStream stream) {
  return stream == FrontendStream::IncrementalMaterialize ? "local-core:catalog-changed"
                                                          : "local-core:scan-progress";
}

CoalescedEmit FrontendEmitCoalescer::release(FrontendStream stream, nlohmann::json payload, Instant now) {
  StreamSlot& slot = slots_[stream];
  slot.pending.reset();
  slot.last_emit = now;
  add_saturating(slot.emitted);
  return CoalescedEmit{stream, std::move(payload)};
}

std::optional<CoalescedEmit> FrontendEmitCoalescer::submit(FrontendStream stream, nlohmann::json payload,
                                                           Instant now, bool terminal) {
  if (terminal) return release(stream, std::move(payload), now);
  auto found = slots_.find(stream);
  if (found != slots_.end() && found->second.last_emit) {
    const auto since = now > *found->second.last_emit ? now - *found->second.last_emit : Instant::duration::zero();
    if (since < kInterval) {
      StreamSlot& slot = found->second;
      slot.pending = std::move(payload);
      add_saturating(slot.coalesced);
      if (!slot.coalesce_logged) {
        slot.coalesce_logged = true;
        CORVANE_LOG_INFO(kTarget, "[frontend-emit] coalescing {} to ≤1/s latest-state-wins", stream_label(stream));
      }
      return std::nullopt;
    }
  }
  return release(stream, std::move(payload), now);
}

std::vector<CoalescedEmit> FrontendEmitCoalescer::flush_all(Instant now) {
  std::vector<CoalescedEmit> out;
  for (FrontendStream stream :
       {FrontendStream::WalkHeartbeat, FrontendStream::ScanProgress, FrontendStream::IncrementalMaterialize}) {
    auto found = slots_.find(stream);
    if (found == slots_.end() || !found->second.pending) continue;
    StreamSlot& slot = found->second;
    out.push_back(CoalescedEmit{stream, std::move(*slot.pending)});
    slot.pending.reset();
    slot.last_emit = now;
    add_saturating(slot.emitted);
  }
  return out;
}

std::vector<CoalescedEmit> take_live_emits(PoisonMutex<FrontendEmitCoalescer>& held, FrontendStream stream,
                                           nlohmann::json payload, bool terminal) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<CoalescedEmit> out;
  auto guard = held.lock();
  if (guard.was_poisoned()) {
    out.push_back(CoalescedEmit{stream, std::move(payload)});
    return out;
  }
  FrontendEmitCoalescer& coalescer = *guard;
  if (terminal) {
    std::uint64_t released = 0;
    std::uint64_t suppressed = 0;
    std::uint64_t pending = 0;
    for (const auto& [_, slot] : coalescer.slots()) {
      released = sum_saturating(released, slot.emitted);
      suppressed = sum_saturating(suppressed, slot.coalesced);
      if (slot.pending) ++pending;
    }
    if (suppressed != 0 || pending != 0) {
      CORVANE_LOG_INFO(kTarget, "[frontend-emit] flush on terminal released={} suppressed={} pending={}", released,
                       suppressed, pending);
    }
    out = coalescer.flush_all(now);
  }
  if (auto emit = coalescer.submit(stream, std::move(payload), now, terminal)) out.push_back(std::move(*emit));
  return out;
}

std::pair<FrontendStream, bool> classify_scan_progress(const nlohmann::json& payload) {
  std::string phase;
  bool flag = false;
  if (payload.is_object()) {
    if (auto it = payload.find("phase"); it != payload.end() && it->is_string()) phase = it->get<std::string>();
    if (auto it = payload.find("terminal"); it != payload.end() && it->is_boolean()) flag = it->get<bool>();
  }
  const bool terminal_phase = phase == "error" || phase == "cancelled" || phase == "scan_refused" ||
                              phase == "scan_complete" || phase == "walk_complete";
  const bool walk_phase = phase == "walk" || phase == "enumerating" || phase == "reconciling" || phase == "walk_complete";
  return {walk_phase ? FrontendStream::WalkHeartbeat : FrontendStream::ScanProgress, flag || terminal_phase};
}

void emit_coalesced(const std::vector<CoalescedEmit>& emits, events::EventSink* sink) {
  if (sink == nullptr) return;
  for (const auto& emit : emits) {
    try {
      sink->emit(stream_event_name(emit.stream), emit.payload.dump());
    } catch (const std::exception&) {
      // An emit the shell refuses is dropped; the next one is still sent.
    }
  }
}

}  // namespace corvane::frontend_emit_coalesce

#pragma once
// The one road of a scan progress payload to the web view: normalised to the version-1
// contract (phase names the page knows, terminal marks, one set of walk counters), enriched with
// the walk's live counters, held back or released by the emit coalescer and sent as
// "local-core:scan-progress".

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/poison_mutex.hpp"
#include "local_library/engine_handle/frontend_emit_coalesce.hpp"

namespace corvane::local::scanner {
struct ScanSession;
}
namespace corvane::events {
class EventSink;
}

namespace corvane::local_core_adapter {

// Pure: stamps "contract_version" 1, maps the raw phase, marks terminal phases and normalises the
// walk counters. A value that is not an object comes back unchanged.
nlohmann::json apply_scan_progress_contract_v1(nlohmann::json payload);

// Where a scan's normalised payloads go. Used only from the scan's own thread; a nested send is
// a programming error and is dropped.
class ScanProgressSink {
 public:
  using Callback = std::function<void(nlohmann::json payload)>;
  explicit ScanProgressSink(Callback callback) : callback_(std::move(callback)) {}

  void send(nlohmann::json payload);

 private:
  Callback callback_;
  bool sending_ = false;
};

}  // namespace corvane::local_core_adapter

namespace corvane::local_library::commands {

// Adds the live counters of the walk `session` records that the payload lacks and fills an
// empty "current_path".
nlohmann::json enrich_scan_progress_event(local::scanner::ScanSession& session, nlohmann::json payload);

// Enrich, classify, coalesce through `coalescer` and emit one normalised payload on `sink`
// (nothing without a sink).
void emit_scan_progress_to_frontend(events::EventSink* sink, local::scanner::ScanSession& session,
                                    PoisonMutex<frontend_emit_coalesce::FrontendEmitCoalescer>& coalescer,
                                    nlohmann::json payload);

}  // namespace corvane::local_library::commands

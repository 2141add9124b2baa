#include "auth/auth_seed_complete.hpp"

#include <nlohmann/json.hpp>

#include "auth/auth_health_publish.hpp"
#include "ipc/events.hpp"
#include "logging/diagnostic_log.hpp"
#include "logging/logging.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kSeedCompleteTarget = "corvane_connector_core::auth";

}  // namespace

void emit_auth_seed_complete(SeedCompleteLatch& latch, AuthHealthPublisher& health, events::EventSink& sink) {
  latch.completed.store(true, std::memory_order_release);
  record_auth_recovery_success(health);
  sink.emit(kAuthSeedCompleteEvent, nlohmann::json{{"ok", true}}.dump());
  CORVANE_LOG_INFO(kSeedCompleteTarget, "[Auth:lifecycle] emitted auth:seed_complete");
}

void reemit_auth_seed_complete_on_page_load(const SeedCompleteLatch& latch, events::EventSink& sink) {
  if (!latch.completed.load(std::memory_order_acquire)) return;
  sink.emit(kAuthSeedCompleteEvent, nlohmann::json{{"ok", true}, {"reemit", true}}.dump());
  CORVANE_LOG_INFO(kSeedCompleteTarget, "[Auth:lifecycle] re-emitted auth:seed_complete on page load");
}

void emit_auth_seed_denied_once(SeedDeniedReports& reports, std::string_view fp, bool from_seed) {
  if (!reports.reported.lock()->emplace(fp).second) return;
  diagnostic_log::log("warn", "auth", "auth_seed_denied",
                      nlohmann::json{{"event", "auth_seed_denied"},
                                     {"fp", fp},
                                     {"reason", "dead_this_boot"},
                                     {"source", from_seed ? "seed_credentials" : "daemon_rotation"}});
}

void forget_auth_seed_denied_fps(SeedDeniedReports& reports) { reports.reported.lock()->clear(); }

}  // namespace corvane::auth

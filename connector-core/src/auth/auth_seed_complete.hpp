#pragma once
// Telling the page that its sign-in seed was taken ("auth:seed_complete"), again after every
// later page load of the run, and the once-per-fingerprint beacon of a seed refused because its
// token is dead in this boot.

#include <atomic>
#include <set>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"

namespace corvane::events {
class EventSink;
}

namespace corvane::auth {

struct AuthHealthPublisher;

inline constexpr std::string_view kAuthSeedCompleteEvent = "auth:seed_complete";

// Set once a seed completed in this run; never cleared.
struct SeedCompleteLatch {
  std::atomic<bool> completed{false};
};

// The fingerprints whose refusal was reported since the last new live one. Held only to insert
// or clear; a poisoned lock is taken over (entries are whole texts).
struct SeedDeniedReports {
  PoisonMutex<std::set<std::string, std::less<>>> reported;
};

// Records the recovery in the authentication health and emits {"ok": true}. From then on,
// every page load of the run re-emits the event.
void emit_auth_seed_complete(SeedCompleteLatch& latch, AuthHealthPublisher& health, events::EventSink& sink);

// After a load of the web interface page: {"ok": true, "reemit": true} once a seed completed
// in this run; nothing before.
void reemit_auth_seed_complete_on_page_load(const SeedCompleteLatch& latch, events::EventSink& sink);

// The "auth_seed_denied" beacon, once per fingerprint until a new live one is persisted.
// `from_seed`: the refused write came from the page's seed rather than a rotation.
void emit_auth_seed_denied_once(SeedDeniedReports& reports, std::string_view fp, bool from_seed);

// A new live fingerprint was persisted: refusals of any fingerprint are reported again.
void forget_auth_seed_denied_fps(SeedDeniedReports& reports);

}  // namespace corvane::auth

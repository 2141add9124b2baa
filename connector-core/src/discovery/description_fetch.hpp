#pragma once
// Turning one device-description location into a complete renderer record, or a rejection.
// Blocking (the HTTP client is): the discovery tasks run it on the blocking pool. Each call
// builds its own client, so any number may run at once, also for the same location.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "renderers/renderer.hpp"
#include "discovery/probe_dependencies.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}

namespace corvane::upnp {

inline constexpr std::chrono::seconds kDescriptionTimeout{2};
inline constexpr std::chrono::milliseconds kDirectProbeLimit{800};

struct DescriptionFetchContext {
  // Lets the RAAT probe reuse a registered renderer's result; absent, it never does.
  std::shared_ptr<app_state_lock::AppStateLock> state;
  // The current discovery cycle's rejection summary; absent, rejections are only returned.
  RejectionSink rejections;
  ProbeDependencies services;
  // Stops the requests of this fetch and its probes (a caller's overall limit).
  Cancellation cancellation;
};

// Empty stays empty; a text that starts with "http" is kept byte for byte; anything else is
// resolved against `location` (empty when it cannot be).
std::string make_absolute_url(std::string_view text, std::string_view location);

// The fetch: description under a 2 second whole-request limit and the description size cap,
// checks in a fixed order (each failure recorded with the rejection sink), the three
// capability probes side by side, then the record. Only a plain http location is fetched,
// and control, service-description and OpenHome URLs that name another host than the
// location's are dropped, so a description cannot point this computer's requests elsewhere.
Result<renderer::Renderer> fetch_renderer_description(const std::string& location,
                                                      const DescriptionFetchContext& context);

// The fetch under an overall limit: nothing when the limit passes first. The cut-off fetch
// is cancelled, records no rejection, and its result is dropped.
std::optional<Result<renderer::Renderer>> fetch_renderer_description_within(const std::string& location,
                                                                           std::chrono::milliseconds limit,
                                                                           const DescriptionFetchContext& context);

// The direct description probe's task for one candidate: the fetch under 800 ms; errors and
// the limit yield nothing, silently.
std::optional<renderer::Renderer> direct_description_probe(const std::string& candidate_location,
                                                           const DescriptionFetchContext& context);

}  // namespace corvane::upnp

#pragma once
// Turning one device-description location into a complete renderer record, or a rejection.
// Blocking (the HTTP client is); the discovery cycle and the direct probe take the
// asynchronous road of description_fetch_asio.hpp, which shares every step but the request.
// Each call builds its own client, so any number may run at once, also for the same location.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "discovery/capability_probes.hpp"
#include "discovery/renderer_probes.hpp"
#include "model/device_profile.hpp"
#include "model/renderer.hpp"
#include "upnp/upnp_description.hpp"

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
  // The probes the program registered.
  RendererProbes services;
  // Stops the requests of this fetch and its probes (a caller's overall limit).
  Cancellation cancellation;
  // A caller's overall limit: the description request ends by then at the latest (its own
  // 2 seconds shrink to fit).
  std::optional<std::chrono::steady_clock::time_point> deadline;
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

// The fetch under an overall limit, on the calling thread: nothing when the limit passed
// before the record was complete, and no rejection is recorded after it. The description
// request ends within the limit; the capability probes of a device that answered in time are
// let finish (they are quick on a device that answers), so the call may outlast the limit by
// their time.
std::optional<Result<renderer::Renderer>> fetch_renderer_description_within(const std::string& location,
                                                                           std::chrono::milliseconds limit,
                                                                           const DescriptionFetchContext& context);

// ---- the fetch in its steps, shared by the blocking and the asynchronous road ---------------

// The request's own time-out: 2 seconds, or what is left before the context's deadline.
std::chrono::milliseconds description_request_timeout(const DescriptionFetchContext& context);

// Refusals before any request: incomplete services, a location that is not plain http.
Status check_before_request(const std::string& location, const DescriptionFetchContext& context);

// The request failed before its status line (time-out included): recorded.
Error description_request_failed(const std::string& location, std::string_view client_error,
                                 const DescriptionFetchContext& context);
// A status outside 200-299: recorded.
Error description_status_refused(const std::string& location, int status, const DescriptionFetchContext& context);

// An accepted description, with what the capability probes and the record need.
struct CheckedDescription {
  std::string location;
  std::string ip;
  std::string body;
  upnp_description::ParsedUpnpDescription parsed;
  std::string control_url;
  std::string volume_url;
  std::string cm_url;
  std::string scpd_url;
  // Matched once from the description's maker, model, name and UDN; the record carries it.
  device_profile::DeviceProfile profile;
  bool is_roon_ready = false;
  bool uses_stop_for_pause = false;
};

// The checks of a description body in their fixed order (each refusal recorded), then the
// device's profile, the Roon Ready and Stop-for-Pause decisions it gives and the absolute URLs
// the probes ask.
Result<CheckedDescription> check_description(const std::string& location, std::string body,
                                             const DescriptionFetchContext& context);

// The three capability probes, each turning a failure into its neutral answer.
RaatProbeAnswer run_raat_probe(const CheckedDescription& checked, const DescriptionFetchContext& context);
std::vector<std::string> run_sink_probe(const CheckedDescription& checked, const DescriptionFetchContext& context);
bool run_set_next_probe(const CheckedDescription& checked, const DescriptionFetchContext& context);

struct CapabilityAnswers {
  RaatProbeAnswer raat;
  std::vector<std::string> sink_protocols;
  bool set_next = false;
};

// The record from an accepted description and its probes' answers.
renderer::Renderer assemble_renderer(const CheckedDescription& checked, CapabilityAnswers answers);

}  // namespace corvane::upnp

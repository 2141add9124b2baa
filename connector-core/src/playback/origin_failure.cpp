#include "playback/origin_failure.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/net_errors.hpp"
#include "playback/play_confirm_wait.hpp"
#include "proxy/streams.hpp"

namespace corvane::playback_strategy {
namespace {

// From "too many redirects (more than N)".
std::string redirect_loop_reason(std::string_view text) {
  constexpr std::string_view kMoreThan = "(more than ";
  const auto at = text.find(kMoreThan);
  if (at != std::string_view::npos) {
    const std::string_view rest = text.substr(at + kMoreThan.size());
    const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (!digits.empty()) return fmt::format("it redirected more than {} times", digits);
  }
  return "it redirected too many times";
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in the URL never reach a message.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  return fmt::format("{}{}", url.substr(0, scheme_end + 3), authority);
}

std::optional<proxy::OriginFetch> failed_origin_fetch(const play_wire::PlayWire& wire,
                                                      const proxy::NetworkSessionWatches& watches,
                                                      std::string_view proxied_url) {
  const auto session = proxy::session_id_from_stream_url(proxied_url);
  if (!session) return std::nullopt;
  constexpr std::chrono::milliseconds kLook{50};
  for (std::chrono::milliseconds waited{0};; waited += kLook) {
    auto origin = proxy::origin_fetch_of(watches, *session);
    if (!origin || origin->state == proxy::OriginFetch::State::Answered) return std::nullopt;
    if (origin->state == proxy::OriginFetch::State::Failed) return origin;
    // A rung can fail before the origin answers the proxy (a renderer whose request to the
    // proxy timed out): the proxy's verdict comes within its own limit.
    if (waited.count() >= static_cast<long long>(play_confirm_wait::kOriginVerdictGraceMs)) return std::nullopt;
    if (!wire.pause(kLook)) return std::nullopt;
  }
}

std::string origin_failure_reason(const proxy::OriginFetch& failed) {
  if (failed.refused_by_status) return failed.failure;
  const std::string lower = ascii::lower(failed.failure);
  const auto holds = [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; };
  if (holds("upstream refused")) return "the proxy does not fetch from that address";
  if (const auto redirects = lower.find(net_errors::kTooManyRedirects); redirects != std::string::npos) {
    return redirect_loop_reason(std::string_view(lower).substr(redirects));
  }
  if (holds(net_errors::kResponseHeaderTooLong)) return "its response header is too long";
  // The one capped fetch of an origin is the conversion's, which holds the whole track.
  if (holds(kHttpBodyTooLargeText)) return "its track is larger than the proxy converts";
  // The proxy's own limit, as it words it.
  if (const auto limit = lower.find("no answer within"); limit != std::string::npos) return failed.failure.substr(limit);
  if (holds("connection refused")) return "it refused the connection";
  if (holds("dns error") || holds("resolve")) return "its name is not known";
  if (holds("timed out") || holds("timeout")) return "no answer in time";
  return "the connection failed";
}

std::string origin_failure_message(std::string_view renderer_name, std::string_view track_url,
                                   const proxy::OriginFetch& failed) {
  const std::string origin = origin_of(track_url);
  const std::string reason = origin_failure_reason(failed);
  if (failed.refused_by_status) {
    return fmt::format("Cannot play to '{}': the track's source {} refused it ({}).", renderer_name, origin, reason);
  }
  // The origin was reached: what it sent is what failed.
  if (ascii::lower(failed.failure).find(kHttpBodyTooLargeText) != std::string::npos) {
    return fmt::format("Cannot play to '{}': the track's source {} answered, but {}.", renderer_name, origin, reason);
  }
  return fmt::format("Cannot play to '{}': the track's source {} cannot be reached ({}).", renderer_name, origin, reason);
}

}  // namespace corvane::playback_strategy

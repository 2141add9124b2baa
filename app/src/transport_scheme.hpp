#pragma once
// The "corvane-transport" URI scheme: the page's second transport path (tier 2). GET and
// OPTIONS are answered at once; a POST to /invoke runs one transport command on the blocking
// pool. Only the UI origins may run commands: a POST from any other page is refused with 403.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "remote/local_transport_http.hpp"

namespace corvane::app::transport_scheme {

inline constexpr std::string_view kScheme = "corvane-transport";

// The Origin header when every byte is visible ASCII or a tab.
std::optional<std::string> request_origin(const platform::shell::SchemeRequest& request);
// The request's origin when it is an allowed UI origin.
std::optional<std::string> ui_origin(const std::optional<std::string>& origin);
// What "Access-Control-Allow-Origin" names: the UI origin, else the product's web origin.
std::string cors_origin_for(const std::optional<std::string>& origin);

// GET (200 with the path) and OPTIONS (204 pre-flight); nothing for an invocation.
std::optional<platform::shell::SchemeResponse> answer_at_once(const platform::shell::SchemeRequest& request,
                                                             std::string_view cors_origin);

struct InvocationRunner {
  std::function<local_transport_http::InvokeEnvelope(std::string_view body)> invoke;
  std::function<void(std::string_view command)> path_used;  // tier 2, after a 200
};

// An invocation from a UI origin: the envelope as JSON, with the path-used record after a 200.
platform::shell::SchemeResponse answer_invocation(std::string_view body, std::string_view cors_origin,
                                                  const InvocationRunner& runner);
// 403 for an invocation from a page off the allow list; nothing runs.
platform::shell::SchemeResponse refuse_invocation(std::string_view cors_origin);

// Registers the scheme on the shell builder.
void register_transport_uri_scheme(platform::shell::Builder& builder);

}  // namespace corvane::app::transport_scheme

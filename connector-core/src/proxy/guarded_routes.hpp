#pragma once
// The routes that act for the web interface: the transport invoke route with its pre-flight,
// and the library routes (retry scan skips, evict enrichment covers). The tunnel forwards
// outside clients to this proxy from loopback, so each is guarded the same way: a loopback
// peer, the bearer transport session token, and CORS only for the UI origins.

#include <optional>
#include <string>
#include <string_view>

#include "proxy/context.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/routes.hpp"

namespace corvane::proxy {

// The origin to echo in "Access-Control-Allow-Origin": the request's when it is a UI origin,
// the product's web origin otherwise.
std::string transport_cors_origin(const ProxyContext& context, std::optional<std::string_view> request_origin);

// 403 for a peer off this computer, 401 without the session token; nothing when allowed.
std::optional<Reply> refuse_unless_session_caller(const ProxyContext& context, const Request& request,
                                                  const Peer& peer, std::string_view cors_origin);

Reply handle_transport_invoke(const ProxyContext& context, const Request& request, const Peer& peer);
Reply handle_transport_invoke_options(const ProxyContext& context, const Request& request);
Reply handle_scan_skip_retry(const ProxyContext& context, const Request& request, const Peer& peer);
Reply handle_scan_skip_retry_all(const ProxyContext& context, const Request& request, const Peer& peer);
Reply handle_evict_enrichment_covers(const ProxyContext& context, const Request& request, const Peer& peer);

}  // namespace corvane::proxy

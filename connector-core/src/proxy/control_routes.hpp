#pragma once
// Health, instance and file-registration routes, and the proxy's one JSON reply writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proxy/context.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"

namespace corvane::proxy {

// The JSON reply: status line, content type, "Access-Control-Allow-Origin: *", length,
// "Connection: close", then the compact body (keys in ascending order).
Reply write_json_response(std::uint16_t status, std::string_view reason, const nlohmann::json& value);

Reply health_reply();
Reply instance_reply(const nlohmann::json& identity);
Reply yield_canonical_reply();

// POST /api/register-file: {"file_path", "machine_id"} → a signed tunnel URL for the file.
Reply handle_register_file(const ProxyContext& context, const Request& request);

std::optional<std::string> extract_origin_header(std::string_view request_text);
std::optional<std::string> extract_bearer_token(std::string_view request_text);

}  // namespace corvane::proxy

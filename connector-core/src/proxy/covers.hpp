#pragma once
// Cover and thumbnail replies: long-lived caching, ETag revalidation.

#include <string>
#include <string_view>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

#include "proxy/context.hpp"
#include "proxy/reply.hpp"
#include "proxy/request.hpp"
#include "proxy/streams.hpp"

namespace corvane::proxy {

// A cover by reference; "?size=thumb" asks for the thumbnail.
Reply serve_cover_by_id(const ProxyContext& context, const Request& request, std::string_view reference);

// A JPEG under its tag, or 304 when the client already holds that tag.
Reply serve_static_jpeg_cover(const ProxyContext& context, const Request& request, std::string_view tag,
                              std::string bytes);


// Sets "cover_art_url" to "{tunnel base}/cover/{embedded_cover_hash}" on a catalogue object
// that has no cover URL yet and carries a 64-digit lower-case hex hash.
void inject_cover_art_url(nlohmann::json& object, std::string_view tunnel_base);

// Whether a cover reference is made only of the characters references use (letters,
// digits, ":", "_", "-", ".") and holds no "..".
bool is_plain_cover_reference(std::string_view reference);

}  // namespace corvane::proxy

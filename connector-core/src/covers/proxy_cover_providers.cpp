#include "covers/proxy_cover_providers.hpp"

#include "covers/cover_serve.hpp"
#include "covers/thumb_cache.hpp"

namespace corvane::cover_serve {

void add_cover_providers(proxy::ProxyProviders& providers, std::shared_ptr<local_core_adapter::LocalCoreHandle> core) {
  providers.load_cover = [core](std::string_view reference, bool thumbnail) -> std::optional<proxy::CoverBytes> {
    auto cover = load_cover_bytes_for_ref(*core, reference, thumbnail);
    if (!cover) return std::nullopt;
    return proxy::CoverBytes{std::move(cover->bytes), std::move(cover->extension)};
  };
  providers.resolve_cover_hash = [core](std::string_view reference) {
    return resolve_cover_artwork_hash(*core, reference);
  };
  providers.read_thumbnail = [core](std::string_view key) -> std::optional<std::string> {
    if (!thumb_cache::is_valid_thumb_key(key)) return std::nullopt;
    return thumb_cache::read_thumbnail_for_cover_instrumented(*core, key, "http");
  };
}

}  // namespace corvane::cover_serve

#include "remote/file_registration_providers.hpp"

#include "local_library/sources/playback_jail.hpp"
#include "state/machine_id.hpp"

namespace corvane::remote_proxy {

void add_file_registration_providers(proxy::ProxyProviders& providers) {
  providers.machine_id = [] { return tunnel::get_machine_id(); };
  // The sources are read afresh for every request: one added or removed counts at once.
  providers.is_inside_library = [](const std::filesystem::path& resolved) {
    namespace jail = local_library::playback_jail;
    return jail::path_under_roots(resolved, jail::canonical_source_roots());
  };
}

}  // namespace corvane::remote_proxy

#pragma once
// What POST /api/register-file needs in both programs: this machine's id, which a tunnel client
// names to say the file is on this computer, and the library sources, the only folders it may
// register a file from.

#include "proxy/listener.hpp"

namespace corvane::remote_proxy {

// The machine id as `tunnel::get_machine_id` keeps it; a path counts as inside the library
// when it lies in one of the sources `library_sources.json` holds at the time of the request.
void add_file_registration_providers(proxy::ProxyProviders& providers);

}  // namespace corvane::remote_proxy

#pragma once
// The shell's fixed configuration: identity, the main window and the origins whose pages may
// invoke commands.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace corvane::app {

inline constexpr std::string_view kAppId = "com.quentra.corvane";
inline constexpr std::string_view kAppDescription =
    "Corvane Connector: your music files, network players and this computer's audio output "
    "for the Corvane music service";
inline constexpr std::string_view kMainWindowLabel = "main";
// The main window's entry page: the UI bundle served through the "corvane-app" scheme.
inline constexpr std::string_view kEntryPageUrl = "corvane-app://localhost/index.html";

struct ShellConfiguration {
  std::string app_id;
  std::string version;
  std::string description;
  platform::shell::WindowConfig main_window;
  std::vector<std::string> allowed_origin_patterns;
};

// The service's hosted web origins, in order: production, staging, two preview deployments,
// the public web app and the preview subdomains (deployment settings).
std::vector<std::string> hosted_origin_patterns();

// Every origin pattern whose pages may invoke commands: the hosted origins, then the UI
// bundle and transport schemes in their custom-scheme and http forms. Matched exactly on
// scheme, host and port by the shell.
std::vector<std::string> allowed_origin_patterns();

// Whether `origin` is one the allow list names exactly: a pattern without a "*." label.
// Secrets such as the refresh token go only to those pages, never to a wildcard deployment.
bool is_exact_allowed_origin(std::string_view origin);

// The origins the allow list names exactly, as a page's location spells them ("scheme://host",
// a port only where it is not the default), without repeats: the only pages that get the
// application's document-start scripts (the transport spine with the machine id, the IPC shim).
std::vector<std::string> exact_page_origins();

ShellConfiguration make_shell_configuration();

// Builds the configuration on a thread of its own with an 8 MiB stack and joins it. When the
// thread cannot be made this panics with "unable to create thread with 8MiB stack"; when the
// construction fails it writes one line to standard error and exits with status 101.
ShellConfiguration build_shell_configuration_on_large_stack();

}  // namespace corvane::app

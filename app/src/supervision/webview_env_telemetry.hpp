#pragma once
// Facts about the host and the web view written to the diagnostic log ("render" events), for
// telling why a web view stayed blank or never navigated: the host environment and the web
// view host ~3 s after start, the launch target, the first navigation, and a page script that
// reports navigation and paint timing, storage and early console errors from inside the shell.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace corvane::webview_env_telemetry {

// The web view is the platform's own engine; it never takes another value here.
std::string_view webview_runtime_mode();

// {"webview2_browser_executable_folder", "webview2_runtime_mode", "webview2_user_data_folder_env",
// "webview_engine"}: the runtime variables as found (null when unset or not UTF-8).
nlohmann::json webview_runtime_mode_beacon_fields();

// "key=value" lines of an os-release file: keys lower-cased with spaces as underscores, values
// trimmed and unquoted; comments and lines without "=" add nothing, a later key replaces.
nlohmann::json os_release_fields(std::string_view text);

// The "render host environment" object from its sources, a later source replacing a key of an
// earlier one: the process's own facts, the os-release fields, the web view fields and the UI
// bundle's fields.
nlohmann::json host_environment(const nlohmann::json& os_release, const nlohmann::json& ui_bundle_fields,
                                std::string_view profile_path);

// Starts the one task that, 3 s after start, writes "render host environment" and
// "webview host runtime". Once per app.
void spawn_startup_collectors(const platform::shell::AppHandle& app);

// Every page-load event of the main window: for shell pages only, the first started navigation
// of the app is logged, every started one reaches the reload record, and the first finished
// load evaluates the render telemetry script.
void note_page_load(const platform::shell::Window& window, const platform::shell::PageLoadEvent& event);

// Each launch of the web view on a URL.
void note_launch_url(std::string_view url);

// The runtime-health line and "[WebViewBoot] webview2_runtime_health" event, once at setup.
void emit_webview2_runtime_health_at_boot();

// Copies the members of `source` into `target` (shallow) when both are objects.
void merge_json(nlohmann::json& target, nlohmann::json source);

// The page script: one run per page, reporting through `diagnostic_log_js`.
std::string_view render_telemetry_script();

}  // namespace corvane::webview_env_telemetry

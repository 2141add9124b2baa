#include "shell_config.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "common/thread_name.hpp"

namespace corvane::app {
namespace {

constexpr std::size_t kConfigurationStackBytes = 8 * 1024 * 1024;

struct ConfigurationJob {
  ShellConfiguration configuration;
  std::exception_ptr failure;
};

void* build_configuration(void* argument) {
  auto* job = static_cast<ConfigurationJob*>(argument);
  thread_name::set_current("generated-context-create");
  try {
    job->configuration = make_shell_configuration();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> hosted_origin_patterns() {
  return {
      "https://app.corvane.io",
      "https://app.corvane.io/*",
      "https://staging.corvane.io",
      "https://staging.corvane.io/*",
      "https://preview.corvane.io/*",
      "https://next.corvane.io/*",
      "https://web.corvane.io/*",
      "https://*.preview.corvane.io/*",
  };
}

std::vector<std::string> allowed_origin_patterns() {
  std::vector<std::string> patterns = hosted_origin_patterns();
  for (const char* fixed : {
           "corvane-app://localhost/*",
           "http://corvane-app.localhost",
           "http://corvane-app.localhost/*",
           "https://corvane-app.localhost",
           "https://corvane-app.localhost/*",
           "corvane-transport://localhost",
           "corvane-transport://localhost/*",
       }) {
    patterns.emplace_back(fixed);
  }
  return patterns;
}

bool is_exact_allowed_origin(std::string_view origin) {
  std::vector<std::string> exact;
  for (std::string& pattern : allowed_origin_patterns()) {
    if (pattern.find("*.") == std::string::npos) exact.push_back(std::move(pattern));
  }
  const auto allow_list = platform::shell::OriginAllowList::from_patterns(exact);
  return allow_list && allow_list->allows(origin);
}

std::vector<std::string> exact_page_origins() {
  std::vector<std::string> origins;
  for (const std::string& pattern : allowed_origin_patterns()) {
    if (pattern.find("*.") != std::string::npos) continue;
    const auto origin = platform::shell::parse_origin(pattern);
    if (!origin) continue;
    std::string text = origin->scheme + "://" + origin->host;
    if (origin->port != 0) text += ":" + std::to_string(origin->port);
    if (std::find(origins.begin(), origins.end(), text) == origins.end()) origins.push_back(std::move(text));
  }
  return origins;
}

ShellConfiguration make_shell_configuration() {
  ShellConfiguration configuration;
  configuration.app_id = std::string(kAppId);
  configuration.version = CORVANE_VERSION;
  configuration.description = std::string(kAppDescription);
  configuration.main_window.label = std::string(kMainWindowLabel);
  configuration.main_window.title = "Corvane";
  configuration.main_window.width = 1280;
  configuration.main_window.height = 800;
  // The window opens empty: the boot's one launch navigates it once the stream proxy is ready.
  configuration.main_window.url.clear();
  configuration.allowed_origin_patterns = allowed_origin_patterns();
  return configuration;
}

ShellConfiguration build_shell_configuration_on_large_stack() {
  ConfigurationJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  bool created = pthread_attr_init(&attributes) == 0 &&
                 pthread_attr_setstacksize(&attributes, kConfigurationStackBytes) == 0 &&
                 pthread_create(&thread, &attributes, build_configuration, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failure) {
    std::fputs("[startup] generated context panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::move(job.configuration);
}

}  // namespace corvane::app

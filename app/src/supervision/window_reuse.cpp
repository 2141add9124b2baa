#include "supervision/window_reuse.hpp"

#include "logging/logging.hpp"

namespace corvane::window_reuse {
namespace {

constexpr std::string_view kWindowReuseTarget = "corvane_connector::window_reuse";

constexpr std::string_view kGuardScript = R"js((function () {
  if (window.__corvaneWindowOpenGuardInstalled) return;
  window.__corvaneWindowOpenGuardInstalled = true;
  function sameOriginUrl(url) {
    if (url === undefined || url === null || url === '') return null;
    try {
      const resolved = new URL(String(url), window.location.href);
      // Compared by parts: custom schemes have an opaque "null" origin that would match any other.
      const same = resolved.protocol === window.location.protocol && resolved.host === window.location.host;
      return same ? resolved.href : null;
    } catch (error) {
      return null;
    }
  }
  window.open = function (url) {
    const target = sameOriginUrl(url);
    if (target === null) return null;
    window.location.assign(target);
    return window;
  };
  document.addEventListener('click', function (event) {
    const link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    const opens = (link.getAttribute('target') || '').toLowerCase();
    if (opens !== '_blank' && opens !== '_new') return;
    const target = sameOriginUrl(link.getAttribute('href'));
    if (target === null) return;
    event.preventDefault();
    window.location.assign(target);
  }, true);
})();)js";

void evaluate_guard(const platform::shell::Window& window) {
  if (const Status evaluated = window.eval(kGuardScript); !evaluated) {
    CORVANE_LOG_WARN(kWindowReuseTarget, "[WindowReuse] window.open guard eval failed: {}", evaluated.error().message);
  }
}

}  // namespace

std::string_view window_open_guard_script() { return kGuardScript; }

void install_main_window(const platform::shell::Window& window) { evaluate_guard(window); }
void inject_window_open_guard(const platform::shell::Window& window) { evaluate_guard(window); }

}  // namespace corvane::window_reuse

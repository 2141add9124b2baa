#include "ui_bundle/ipc_transport.hpp"

#include <charconv>
#include <chrono>

#include <boost/url/parse.hpp>

#include "common/ascii.hpp"

namespace corvane::ipc_transport {
namespace {

constexpr std::uint32_t kFirstForcedMajor = 26;

// Self-contained and idempotent: refuses fetches to the IPC custom protocol at once so the
// bridge takes its message channel, re-patches against page code replacing fetch, and primes
// the bridge with one probe.
constexpr std::string_view kShim = R"JS((function () {
  try {
    var w = window;
    var patchFetch = function () {
      var base = w.__CORVANE_IPC_ORIG_FETCH__ || w.fetch;
      if (typeof base !== "function") return;
      if (!w.__CORVANE_IPC_ORIG_FETCH__) w.__CORVANE_IPC_ORIG_FETCH__ = base;
      w.fetch = function (input, init) {
        var url = typeof input === "string" ? input : (input && input.url) || "";
        if (url.indexOf("ipc://") !== -1 || url.indexOf("ipc.localhost") !== -1) {
          return Promise.reject(new TypeError("Corvane IPC: custom protocol blocked \u2014 postMessage fallback"));
        }
        if (url.indexOf("corvane-transport://invoke") === 0) {
          return w.__CORVANE_IPC_ORIG_FETCH__.call(w, "corvane-transport://localhost/invoke", init);
        }
        return w.__CORVANE_IPC_ORIG_FETCH__.apply(w, arguments);
      };
      w.__CORVANE_IPC_FORCE_POSTMESSAGE__ = true;
    };
    if (w.__CORVANE_IPC_FORCE_POSTMESSAGE__ !== true) {
      patchFetch();
      if (!w.__CORVANE_IPC_FETCH_KEEPALIVE__) {
        w.__CORVANE_IPC_FETCH_KEEPALIVE__ = setInterval(function () { try { patchFetch(); } catch (e) {} }, 500);
      }
    } else {
      patchFetch();
    }
    var prime = function () {
      var invoke = w.__CORVANE_IPC__ && w.__CORVANE_IPC__.invoke;
      if (typeof invoke !== "function" || w.__CORVANE_IPC_PRIMED__) return;
      w.__CORVANE_IPC_PRIMED__ = true;
      try {
        Promise.resolve(invoke("ipc_transport_probe", { probeId: "document-start-prime" })).catch(function () {});
      } catch (e) {}
    };
    prime();
    if (!w.__CORVANE_IPC_PRIME_POLL__) {
      var ticks = 0;
      w.__CORVANE_IPC_PRIME_POLL__ = setInterval(function () {
        try {
          ticks += 1;
          prime();
          if (w.__CORVANE_IPC_PRIMED__ || ticks > 200) clearInterval(w.__CORVANE_IPC_PRIME_POLL__);
        } catch (e) {}
      }, 25);
    }
  } catch (e) {}
})();
)JS";

}  // namespace

std::optional<std::string> macos_product_version() { return std::nullopt; }

bool force_postmessage_for_version(const std::optional<std::string>& version) {
  if (!version) return false;
  std::string_view major = ascii::trim(std::string_view(*version).substr(0, version->find('.')));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return false;
  for (const char c : major) {
    if (!ascii::is_digit(c)) return false;
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), number);
  if (error != std::errc() || end != major.data() + major.size()) return false;
  return number >= kFirstForcedMajor;
}

bool should_force_postmessage_ipc() { return force_postmessage_for_version(macos_product_version()); }

std::string_view force_postmessage_shim() { return kShim; }

AppBootTime app_boot_time_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return {ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
}

bool tier1_loopback_safe_for_origin(std::string_view origin) {
  const std::string_view text = ascii::trim(origin);
  if (text.starts_with("corvane-transport://")) return true;
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const std::string host = ascii::lower(std::string_view(parsed->encoded_host()));
  const std::string scheme = ascii::lower(std::string_view(parsed->scheme()));
  // The local bundle, matched on its scheme or host rather than anywhere in the text.
  if (scheme == "corvane-app" || host == "corvane-app.localhost") return true;
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

nlohmann::ordered_json probe_reply(std::string_view probe_id, bool force_post_message) {
  nlohmann::ordered_json reply;
  reply["force_post_message"] = force_post_message;
  reply["ok"] = true;
  reply["probe_id"] = probe_id;
  return reply;
}

nlohmann::ordered_json transport_config(const TransportConfigInputs& inputs) {
  const bool forced = force_postmessage_for_version(inputs.macos_product_version);
  const bool local_transport_enabled = inputs.port != 0 && inputs.token.has_value();
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json config;
  config["port"] = inputs.port;
  config["token"] = text_or_null(inputs.token);
  config["force_post_message"] = forced;
  config["macos_product_version"] = text_or_null(inputs.macos_product_version);
  config["platform"] = "linux";
  config["cloud_relay_enabled"] = false;
  config["local_transport_enabled"] = local_transport_enabled;
  config["machine_id"] = inputs.machine_id;
  config["relay_token"] = text_or_null(inputs.relay_token);
  config["proxy_port"] = inputs.port;
  config["app_boot_unix_ms"] = inputs.app_boot_unix_ms;
  config["custom_scheme_registered"] = true;
  config["tier1_loopback_safe"] = local_transport_enabled && !forced;
  return config;
}

}  // namespace corvane::ipc_transport

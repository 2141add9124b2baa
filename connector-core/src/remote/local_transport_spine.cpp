#include "remote/local_transport_spine.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy/port_state.hpp"
#include "remote/local_transport_http.hpp"
#include "state/machine_id.hpp"
#include "transport/transport_session.hpp"

namespace corvane::local_transport_http {
namespace {

// Placeholders: @PORT@, @TOKEN@, @MACHINE@, @RELAY@, @COMMANDS@, @SCHEME@.
constexpr const char* kSpineTemplate = R"JS((function () {
  try {
    var w = window;
    if (!w.__CORVANE_TRANSPORT_PORT__) w.__CORVANE_TRANSPORT_PORT__ = @PORT@;
    if (!w.__CORVANE_TRANSPORT_TOKEN__) w.__CORVANE_TRANSPORT_TOKEN__ = @TOKEN@;
    if (!w.__CORVANE_MACHINE_ID__) w.__CORVANE_MACHINE_ID__ = @MACHINE@;
    if (!w.__CORVANE_RELAY_TOKEN__) w.__CORVANE_RELAY_TOKEN__ = @RELAY@;
    w.__CORVANE_LOCAL_TRANSPORT_SPINE_ACTIVE__ = true;
    if (typeof w.__CORVANE_TRANSPORT_ROUTE__ === 'function') return;

    var TRANSPORT_COMMANDS = { @COMMANDS@ };
    var CMD_ALIAS = { volume: 'set_volume' };
    var SCHEME_URL = @SCHEME@;
    var INVOKE_BUDGET_MS = 8000;
    var capped = {};

    function resolveName(name, args) {
      if (name === 'volume') {
        return args && typeof args === 'object' && ('volume' in args || 'level' in args) ? 'set_volume' : 'get_volume';
      }
      if (name === 'resume') return 'play';
      return CMD_ALIAS[name] || name;
    }
    function fetchTimeout(command) { return command === 'play_uri' || command === 'play_local_file' ? 15000 : 8000; }
    function capWindow(command) { return command === 'get_volume' || command === 'get_transport_info' ? 300000 : 60000; }
    function pathFailure(message) { return { path: true, message: message }; }
    function commandError(message) { return { path: false, message: message }; }

    function diag(level, line, data) {
      try { console.log(line); } catch (e) {}
      try {
        var ipc = w.__CORVANE_IPC__;
        if (ipc) ipc.invoke('diagnostic_log_js', { level: level, category: 'transport', message: line, data: data })
          .catch(function () {});
      } catch (e) {}
    }
    function pathUsed(tier, command) {
      diag('info', '[Transport] transport_path_used tier=' + tier + ' command=' + (command || '?'),
           { tier: tier, command: command || '' });
    }
    function commandFailed(tier, command, error) {
      var key = 'transport_command_failed:' + command;
      var now = Date.now();
      if (capped[key] !== undefined && now - capped[key] < capWindow(command)) {
        diag('info', '[Transport] relay_last_resort_suppressed reason=transport_command_failed command=' + command,
             { reason: 'transport_command_failed', command: command });
        return;
      }
      capped[key] = now;
      diag('warn', '[Transport] transport_command_failed tier=' + tier + ' command=' + command + ' error=' + error,
           { tier: tier, command: command, error: error });
    }

    // One HTTP tier: a reply that is not JSON, or an empty error text, lets the next tier try;
    // a time-out after the request went out is the command's error, never a second send.
    function httpTier(tier, url, headers, command, args, failText, daemonText) {
      var controller = typeof AbortController === 'function' ? new AbortController() : null;
      var timedOut = false;
      var timer = setTimeout(function () { timedOut = true; if (controller) controller.abort(); }, fetchTimeout(command));
      var options = { method: 'POST', headers: headers, body: JSON.stringify({ command: command, args: args }) };
      if (controller) options.signal = controller.signal;
      return fetch(url, options).then(function (response) {
        return response.text().then(function (text) {
          var reply;
          try { reply = JSON.parse(text); } catch (e) { throw pathFailure('tier' + tier + ' reply is not JSON'); }
          if (!response.ok) {
            if (!reply || reply.error === undefined || reply.error === null) throw commandError(failText + command);
            var error = String(reply.error).trim();
            if (error === '') throw pathFailure('tier' + tier + ' empty error');
            throw commandError(error);
          }
          if (reply && reply.ok === false) throw commandError(reply.error ? String(reply.error) : daemonText + command);
          pathUsed(tier, command);
          return reply;
        });
      }, function (error) {
        if (timedOut) throw commandError('tier' + tier + ' timed out after sending ' + command);
        throw pathFailure(String(error && error.message || error));
      }).finally(function () { clearTimeout(timer); });
    }

    function tier1Allowed() {
      var place = w.location || {};
      var protocol = place.protocol || '';
      var host = place.hostname || '';
      if (protocol === 'corvane-transport:' || protocol === 'corvane-app:') return true;
      if (host === '127.0.0.1' || host === 'localhost' || host === '[::1]' || host === 'corvane-app.localhost') return true;
      return host.length > 10 && host.slice(-10) === '.localhost';
    }
    function tier1(command, args) {
      if (!tier1Allowed()) return Promise.reject(pathFailure('tier1 loopback skipped \u2014 not same-origin'));
      var port = w.__CORVANE_TRANSPORT_PORT__;
      var token = w.__CORVANE_TRANSPORT_TOKEN__;
      if (!port || !token) return Promise.reject(pathFailure('local transport config not ready'));
      return httpTier(1, 'http://127.0.0.1:' + port + '/api/transport/invoke',
                      { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' }, command, args,
                      'local HTTP transport failed: ', 'local HTTP daemon error: ');
    }
    function tier2(command, args) {
      return httpTier(2, SCHEME_URL, { 'Content-Type': 'application/json' }, command, args,
                      'URI scheme transport failed: ', 'URI scheme daemon error: ');
    }
    // Tiers 3 and 4: only a bridge that is not there (or did not take the call) lets the
    // next tier try; the command's own failures end the ladder.
    function invokeTier(tier, rawInvoke, name, payload, command) {
      if (typeof rawInvoke !== 'function') return Promise.reject(pathFailure('postMessage bridge unavailable'));
      return new Promise(function (resolve, reject) {
        var timer = setTimeout(function () { reject(commandError('invoke budget exceeded')); }, INVOKE_BUDGET_MS);
        rawInvoke(name, payload).then(function (value) {
          clearTimeout(timer);
          pathUsed(tier, command);
          resolve({ ok: true, result: value });
        }, function (error) {
          clearTimeout(timer);
          var text = typeof error === 'string' ? error : String(error && error.message || error);
          var lower = text.toLowerCase();
          if (lower.indexOf('ipc invoke timeout') >= 0 || lower.indexOf('unknown command') >= 0 ||
              lower.indexOf('local_transport_bridge') >= 0) {
            reject(pathFailure(text));
          } else {
            reject(commandError(text));
          }
        });
      });
    }
    // The cloud relay is not wired into this build yet.
    function tier5(command) {
      return Promise.reject(commandError('cloud relay not available yet for ' + command));
    }

    function runLadder(command, args, rawInvoke) {
      var tiers = [
        function () { return tier1(command, args); },
        function () { return tier2(command, args); },
        function () { return invokeTier(3, rawInvoke, 'local_transport_bridge', { command: command, args: args }, command); },
        function () { return invokeTier(4, rawInvoke, command, args, command); }
      ];
      function attempt(index) {
        if (index >= tiers.length) return tier5(command);
        return tiers[index]().catch(function (failure) {
          if (failure && failure.path) return attempt(index + 1);
          var message = failure && failure.message !== undefined ? failure.message : String(failure);
          commandFailed(index + 1, command, message);
          throw commandError(message);
        });
      }
      return attempt(0).then(function (reply) {
        return reply && reply.ok !== false && 'result' in reply ? reply.result : reply;
      }, function (failure) {
        throw failure && failure.message !== undefined ? failure.message : failure;
      });
    }

    // Called by the shell's invoke for every command: a promise for transport commands,
    // nothing for the rest (they go on to the shell unchanged).
    Object.defineProperty(w, '__CORVANE_TRANSPORT_ROUTE__', {
      value: function (name, args, rawInvoke) {
        var command = resolveName(name, args);
        if (!Object.prototype.hasOwnProperty.call(TRANSPORT_COMMANDS, command)) return null;
        return runLadder(command, args === undefined || args === null ? {} : args, rawInvoke);
      },
      writable: false, configurable: false
    });
  } catch (e) {}
})();)JS";

std::string json_literal(const std::string& text) {
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
}

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

SpineBootConfig spine_boot_config() {
  SpineBootConfig config = spine_public_boot_config();
  config.transport_token = transport_session::transport_session_token().value_or("");
  config.proxy_port = proxy::bound_port();
  return config;
}

SpineBootConfig spine_public_boot_config() {
  SpineBootConfig config;
  config.machine_id = tunnel::get_machine_id();
  return config;
}

std::string local_transport_spine_script(const SpineBootConfig& config) {
  std::string commands;
  for (const auto name : kTransportCommands) {
    if (!commands.empty()) commands += ", ";
    commands += fmt::format("{}: 1", name);
  }
  std::string script = kSpineTemplate;
  replace_all(script, "@PORT@", std::to_string(config.proxy_port));
  replace_all(script, "@TOKEN@", json_literal(config.transport_token));
  replace_all(script, "@MACHINE@", json_literal(config.machine_id));
  replace_all(script, "@RELAY@", json_literal(config.relay_token));
  replace_all(script, "@COMMANDS@", commands);
  replace_all(script, "@SCHEME@", json_literal(kSchemeInvokeUrl));
  return script;
}

std::string transport_config_push_script(std::uint16_t port, const std::string& token, const std::string& origin) {
  return fmt::format(
      "if(window.location.origin==={}){{window.__CORVANE_TRANSPORT_PORT__={};window.__CORVANE_TRANSPORT_TOKEN__={};}}",
      json_literal(origin), port, json_literal(token));
}

}  // namespace corvane::local_transport_http

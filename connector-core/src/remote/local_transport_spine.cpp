#include "remote/local_transport_spine.hpp"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "net/backend_origin.hpp"
#include "proxy/port_state.hpp"
#include "remote/local_transport_http.hpp"
#include "remote/relay_token.hpp"
#include "state/machine_id.hpp"
#include "transport/transport_session.hpp"

namespace corvane::local_transport_http {
namespace {

// Placeholders: @PORT@, @TOKEN@, @MACHINE@, @RELAY@, @COMMANDS@, @SCHEME@, @RELAY_URL@, @TIERS_DOWN@.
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
    var RELAY_URL = @RELAY_URL@;
    var TIERS_DOWN = @TIERS_DOWN@;
    var capped = {};

    function resolveName(name, args) {
      if (name === 'volume') {
        return args && typeof args === 'object' && ('volume' in args || 'level' in args) ? 'set_volume' : 'get_volume';
      }
      if (name === 'resume') return 'play';
      return CMD_ALIAS[name] || name;
    }
    // Every tier waits longer than a command takes to answer for itself (a renderer that does
    // not answer fails its own requests well within it, the relay gives up after 12 s; a group
    // command waits out each silent member in turn), so a tier that runs out of it never
    // answered: the command's error, never sent again.
    function answerWait(command) {
      if (command.indexOf('multizone_') === 0) return 90000;
      return command === 'play_uri' || command === 'play_local_file' ? 30000 : 20000;
    }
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
    // One capped beacon per reason and command within the command's window; the rest write
    // the suppression line.
    function mayEmit(reason, command) {
      var key = reason + ':' + command;
      var now = Date.now();
      if (capped[key] !== undefined && now - capped[key] < capWindow(command)) {
        diag('info', '[Transport] relay_last_resort_suppressed reason=' + reason + ' command=' + command,
             { reason: reason, command: command });
        return false;
      }
      capped[key] = now;
      return true;
    }
    function commandFailed(tier, command, error) {
      if (!mayEmit('transport_command_failed', command)) return;
      diag('warn', '[Transport] transport_command_failed tier=' + tier + ' command=' + command + ' error=' + error,
           { tier: tier, command: command, error: error });
    }
    function relayLastResort(reason, command) {
      if (!mayEmit(reason, command)) return;
      diag('warn', '[Transport] relay_last_resort reason=' + reason + ' command=' + command,
           { reason: reason, command: command });
    }

    // A POST that gives up after the command's wait: a reply is read as JSON (a path failure
    // when it is not), no reply in time is the command's error, no connection a path failure.
    function timedPost(tier, url, headers, body, command) {
      var controller = typeof AbortController === 'function' ? new AbortController() : null;
      var timedOut = false;
      var timer = setTimeout(function () { timedOut = true; if (controller) controller.abort(); }, answerWait(command));
      var options = { method: 'POST', headers: headers, body: JSON.stringify(body) };
      if (controller) options.signal = controller.signal;
      return fetch(url, options).then(function (response) {
        return response.text().then(function (text) {
          try { return { response: response, reply: JSON.parse(text) }; }
          catch (e) { throw pathFailure('tier' + tier + ' reply is not JSON'); }
        });
      }, function (error) {
        if (timedOut) throw commandError('tier' + tier + ' timed out after sending ' + command);
        throw pathFailure(String(error && error.message || error));
      }).finally(function () { clearTimeout(timer); });
    }

    // One HTTP tier: a reply that is not JSON, or an empty error text, lets the next tier try;
    // a time-out after the request went out is the command's error, never a second send.
    function httpTier(tier, url, headers, command, args, failText, daemonText) {
      return timedPost(tier, url, headers, { command: command, args: args }, command).then(function (answer) {
        var reply = answer.reply;
        if (!answer.response.ok) {
          if (!reply || reply.error === undefined || reply.error === null) throw commandError(failText + command);
          var error = String(reply.error).trim();
          if (error === '') throw pathFailure('tier' + tier + ' empty error');
          throw commandError(error);
        }
        if (reply && reply.ok === false) throw commandError(reply.error ? String(reply.error) : daemonText + command);
        pathUsed(tier, command);
        return reply;
      });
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
        var timer = setTimeout(function () { reject(commandError('invoke budget exceeded')); }, answerWait(command));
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
    function correlationId() {
      var tail = '';
      while (tail.length < 6) tail += Math.floor(Math.random() * 36).toString(36);
      return 'relay_' + Date.now() + '_' + tail;
    }
    // Tier 5, the backend's relay to this machine; whatever fails here goes to the caller.
    function tier5(command, args) {
      var token = w.__CORVANE_RELAY_TOKEN__;
      var machine = w.__CORVANE_MACHINE_ID__;
      if (!token || !machine || !RELAY_URL) {
        return Promise.reject(commandError('cloud relay not ready \u2014 relay token optional for local play'));
      }
      relayLastResort('local_tiers_exhausted', command);
      var body = { machine_id: machine, correlation_id: correlationId(), command: command, args: args, ts: Date.now() };
      return timedPost(5, RELAY_URL, { 'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json' }, body,
                       command).then(function (answer) {
        var reply = answer.reply;
        if (!answer.response.ok) {
          var error = reply && reply.error;
          var text = error && typeof error === 'object' ? (error.message || error.code) : error;
          throw commandError(text ? String(text) : 'cloud relay failed: ' + command);
        }
        if (reply && reply.ok === false) throw commandError(reply.error ? String(reply.error) : 'cloud relay daemon error: ' + command);
        pathUsed(5, command);
        return reply;
      }, function (failure) {
        throw commandError(failure && failure.message !== undefined ? failure.message : String(failure));
      });
    }
    // The verification switch takes tiers out as if their path had failed.
    function down(tier) { return TIERS_DOWN.indexOf(tier) >= 0; }

    function runLadder(command, args, rawInvoke) {
      var tiers = [
        function () { return tier1(command, args); },
        function () { return tier2(command, args); },
        function () { return invokeTier(3, rawInvoke, 'local_transport_bridge', { command: command, args: args }, command); },
        function () { return invokeTier(4, rawInvoke, command, args, command); }
      ];
      function attempt(index) {
        if (index >= tiers.length) {
          if (down(5)) return Promise.reject(commandError('tier5 down by the verification switch'));
          return tier5(command, args);
        }
        var tried = down(index + 1) ? Promise.reject(pathFailure('tier' + (index + 1) + ' down by the verification switch'))
                                    : tiers[index]();
        return tried.catch(function (failure) {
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

    // The page's diagnostic pipe: playback events go to the native log, or wait in the buffer
    // while the bridge does not take them; the heartbeat (once per page) says the pipe lives
    // and sends what waited.
    if (!Array.isArray(w.__CORVANE_PLAYBACK_EVENT_BUFFER__)) w.__CORVANE_PLAYBACK_EVENT_BUFFER__ = [];
    function sendDiagnostic(event) {
      try {
        var ipc = w.__CORVANE_IPC__;
        if (!ipc) return Promise.reject('invoke unavailable');
        return Promise.resolve(ipc.invoke('diagnostic_log_js', event));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    w.__CORVANE_LOG_PLAYBACK_EVENT__ = function (level, message, data) {
      var event = { level: level || 'info', category: 'playback', message: message || '',
                    data: data === undefined ? null : data };
      sendDiagnostic(event).catch(function () { w.__CORVANE_PLAYBACK_EVENT_BUFFER__.push(event); });
    };
    function heartbeat() {
      try {
        var buffer = w.__CORVANE_PLAYBACK_EVENT_BUFFER__;
        sendDiagnostic({ level: 'info', category: 'pipe', message: 'event_pipe_heartbeat',
                         data: { buffered: buffer.length, reason: 'timer' } }).then(function () {
          buffer.splice(0, buffer.length).forEach(function (event) {
            sendDiagnostic(event).catch(function () { buffer.unshift(event); });
          });
        }, function () {});
      } catch (e) {}
    }
    if (!w.__CORVANE_DIAG_PIPE_HEARTBEAT__) {
      w.__CORVANE_DIAG_PIPE_HEARTBEAT__ = setInterval(heartbeat, 15000);
      heartbeat();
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

SpineBootConfig spine_boot_config(std::uint16_t bound_port) {
  SpineBootConfig config = spine_public_boot_config();
  config.transport_token = transport_session::transport_session_token().value_or("");
  config.proxy_port = bound_port;
  config.relay_token = zelto_bridge::relay_token_snapshot().value_or("");
  return config;
}

SpineBootConfig spine_public_boot_config() {
  SpineBootConfig config;
  config.machine_id = tunnel::get_machine_id();
  config.relay_url = backend_origin::api_origin() + std::string(kRelayEndpointPath);
  config.tiers_down = spine_tiers_down();
  return config;
}

std::vector<std::uint8_t> spine_tiers_down() {
  std::vector<std::uint8_t> tiers;
  const char* value = std::getenv(kTiersDownVariable);
  if (value == nullptr) return tiers;
  for (const char* at = value; *at != '\0'; ++at) {
    const bool alone = (at == value || at[-1] == ',') && (at[1] == '\0' || at[1] == ',');
    if (alone && *at >= '1' && *at <= '5') tiers.push_back(static_cast<std::uint8_t>(*at - '0'));
  }
  return tiers;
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
  replace_all(script, "@RELAY_URL@", json_literal(config.relay_url));
  std::string down = "[";
  for (const auto tier : config.tiers_down) {
    if (down.size() > 1) down += ", ";
    down += std::to_string(tier);
  }
  replace_all(script, "@TIERS_DOWN@", down + "]");
  return script;
}

std::string transport_config_push_script(std::uint16_t port, const std::string& token, const std::string& origin) {
  return fmt::format(
      "if(window.location.origin==={}){{window.__CORVANE_TRANSPORT_PORT__={};window.__CORVANE_TRANSPORT_TOKEN__={};}}",
      json_literal(origin), port, json_literal(token));
}

}  // namespace corvane::local_transport_http

// The IPC command bridge. Page script calls `window.__CORVANE_IPC__.invoke(name, args)`; the
// call travels as a DOM event to a script in an isolated world, which alone can post to the
// native message handler and which adds the frame's security origin (page script cannot
// forge either). Answers and events come back through script evaluated in that world, which
// delivers them only if the page still has the origin they are meant for.

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "platform/shell_private.hpp"

namespace corvane::platform::shell {
namespace {

// Page world: the public API. Call ids carry a per-document token so that an answer meant
// for an earlier page of the same origin can never resolve a call of this one.
constexpr const char* kPageScript = R"JS((function () {
  if (window.__CORVANE_IPC__) return;
  var pending = new Map();
  var listeners = new Map();
  var token = Math.random().toString(36).slice(2) + Date.now().toString(36);
  var nextCall = 1;
  document.addEventListener('corvane-ipc:answer', function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    var call = pending.get(answer.callId);
    if (!call) return;
    pending.delete(answer.callId);
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.value);
  });
  document.addEventListener('corvane-ipc:event', function (event) {
    var message;
    try { message = JSON.parse(event.detail); } catch (e) { return; }
    var callbacks = listeners.get(message.event);
    if (!callbacks) return;
    Array.from(callbacks).forEach(function (callback) {
      try { callback({ event: message.event, payload: message.payload }); }
      catch (e) { console.error(e); }
    });
  });
  function rawInvoke(name, args) {
      return new Promise(function (resolve, reject) {
        if (typeof name !== 'string' || name === '') {
          reject('command name must be a non-empty text');
          return;
        }
        var callId = token + ':' + (nextCall++);
        var text;
        try {
          text = JSON.stringify({ name: name, args: args === undefined ? {} : args, callId: callId });
        } catch (e) {
          reject(String(e));
          return;
        }
        pending.set(callId, { resolve: resolve, reject: reject });
        document.dispatchEvent(new CustomEvent('corvane-ipc:invoke', { detail: text }));
      });
  }
  window.__CORVANE_IPC__ = Object.freeze({
    // The application's transport route, when one is installed, takes the calls it carries
    // itself and is handed the unwrapped invoke for them.
    invoke: function (name, args) {
      var route = window.__CORVANE_TRANSPORT_ROUTE__;
      if (typeof route === 'function') {
        try {
          var routed = route(name, args, rawInvoke);
          if (routed) return routed;
        } catch (e) {}
      }
      return rawInvoke(name, args);
    },
    listen: function (name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      var entry = function (event) { callback(event); };
      listeners.get(name).add(entry);
      return function () {
        var set = listeners.get(name);
        if (set) set.delete(entry);
      };
    }
  });
})();)JS";

// Isolated world: the only script that can reach the message handler.
constexpr const char* kBridgeScript = R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.corvaneIpc;
  if (!handler) return;
  function post(message) { handler.postMessage(JSON.stringify(message)); }
  post({ kind: 'hello', origin: self.origin });
  document.addEventListener('corvane-ipc:invoke', function (event) {
    if (typeof event.detail !== 'string') return;
    post({ kind: 'invoke', origin: self.origin, call: event.detail });
  });
  window.__corvaneBridgeDeliver = function (expectedOrigin, type, text) {
    if (self.origin !== expectedOrigin) return;
    document.dispatchEvent(new CustomEvent(type, { detail: text }));
  };
})();)JS";

constexpr std::size_t kMaxMessageBytes = 16u * 1024 * 1024;

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string dump_ordered(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void evaluate_in_bridge_world(WindowCore& window, const std::string& script) {
  webkit_web_view_evaluate_javascript(window.web_view, script.c_str(),
                                      static_cast<gssize>(script.size()), kBridgeWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

// `message_text`: the message as JSON text.
void deliver_text_to_page(WindowCore& window, const std::string& origin, std::string_view type,
                          const std::string& message_text) {
  const std::string script = "window.__corvaneBridgeDeliver && window.__corvaneBridgeDeliver(" +
                             dump(origin) + "," + dump(std::string(type)) + "," +
                             dump(message_text) + ");";
  evaluate_in_bridge_world(window, script);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* window = static_cast<WindowCore*>(data);
  auto shell = window->shell.lock();
  if (!shell || window->destroyed) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text != nullptr ? text : "");
  g_free(text);
  shell->on_bridge_message(*window, message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Responder

struct Responder::State {
  std::atomic<bool> answered{false};
  std::function<void(bool ok, std::string json)> deliver;

  ~State() {
    if (!answered.exchange(true) && deliver) {
      deliver(false, dump("command dropped without an answer"));
    }
  }
};

void Responder::resolve(std::string json_value) const {
  if (state_ && !state_->answered.exchange(true)) state_->deliver(true, std::move(json_value));
}

void Responder::reject(std::string json_error) const {
  if (state_ && !state_->answered.exchange(true)) state_->deliver(false, std::move(json_error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---------------------------------------------------------------------------------------------
// Bridge

void ShellCore::install_bridge(WindowCore& window) {
  auto* manager = window.content_manager;
  g_signal_connect(manager, "script-message-received::corvaneIpc", G_CALLBACK(on_script_message),
                   &window);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kBridgeHandlerName,
                                                                       kBridgeWorld);
  auto* bridge = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                  kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, bridge);
  webkit_user_script_unref(bridge);
  auto* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, page);
  webkit_user_script_unref(page);
}

void ShellCore::on_bridge_message(WindowCore& window, std::string_view message) {
  auto parsed = corvane::json::parse_strict(message, kMaxMessageBytes);
  if (!parsed || !parsed->is_object()) return;
  const auto kind = parsed->value("kind", std::string());
  const auto origin = parsed->value("origin", std::string());
  if (kind == "hello") {
    window.page_origin = origin;
    return;
  }
  if (kind != "invoke") return;

  auto call = corvane::json::parse_strict(parsed->value("call", std::string()), kMaxMessageBytes);
  if (!call || !call->is_object()) {
    log_line(tracing::Level::Warn, "[IPC] dropped an unreadable command message");
    return;
  }
  const auto call_id = call->value("callId", nlohmann::json());
  if (!call_id.is_string() && !call_id.is_number_integer()) {
    log_line(tracing::Level::Warn, "[IPC] dropped a command message without a call id");
    return;
  }

  auto weak_window = window.weak_from_this();
  auto weak_shell = weak_from_this();
  auto deliver = [weak_window, weak_shell, origin, call_id](bool ok, std::string json_text) {
    auto shell = weak_shell.lock();
    if (!shell) return;
    shell->post([weak_window, origin, call_id, ok, json_text = std::move(json_text)] {
      auto target = weak_window.lock();
      if (!target || target->destroyed) return;
      // Ordered, so that an answer whose key order is part of its contract reaches the page so.
      nlohmann::ordered_json answer = {{"callId", call_id}, {"ok", ok}};
      if (auto value = corvane::json::parse_strict_ordered(json_text, kMaxMessageBytes)) {
        answer["value"] = std::move(value).value();
      } else {
        answer["ok"] = false;
        answer["value"] = "invalid answer from command: " + value.error().message;
      }
      deliver_text_to_page(*target, origin, "corvane-ipc:answer", dump_ordered(answer));
    });
  };
  auto state = std::make_shared<Responder::State>();
  state->deliver = std::move(deliver);
  Responder responder(std::move(state));

  const auto name_field = call->find("name");
  if (name_field == call->end() || !name_field->is_string() || name_field->get<std::string>().empty()) {
    responder.reject(dump("invalid command message: no command name"));
    return;
  }
  const auto name = name_field->get<std::string>();
  if (!allowed_origins.allows(origin)) {
    log_line(tracing::Level::Warn, "[IPC] refused command " + name + " from origin " +
                                       (origin.empty() ? std::string("(none)") : origin));
    responder.reject(dump("Command " + name + " not allowed by ACL"));
    return;
  }
  const auto args = call->find("args");
  if (args != call->end() && !args->is_object()) {
    responder.reject(dump("invalid args for command " + name + ": arguments must be an object"));
    return;
  }
  if (!command_handler) {
    responder.reject(dump("Command " + name + " not found"));
    return;
  }
  Invocation invocation{name, args == call->end() ? std::string("{}") : dump(*args), origin,
                        std::move(responder), window.handle()};
  command_handler(std::move(invocation));
}

void ShellCore::deliver_event(WindowCore& window, std::string_view event_name,
                              std::string_view payload) {
  if (window.page_origin.empty() || !allowed_origins.allows(window.page_origin)) return;
  auto parsed = corvane::json::parse_strict(payload, kMaxMessageBytes);
  if (!parsed) return;
  nlohmann::json message = {{"event", std::string(event_name)}, {"payload", std::move(parsed).value()}};
  deliver_text_to_page(window, window.page_origin, "corvane-ipc:event", dump(message));
}

Status AppHandle::emit(std::string_view event_name, std::string_view json_payload) const {
  if (event_name.empty()) return fail("event name must not be empty");
  if (auto parsed = corvane::json::parse_strict(json_payload, kMaxMessageBytes); !parsed) {
    return fail("event " + std::string(event_name) + " payload: " + parsed.error().message);
  }
  core_->post([core = core_, name = std::string(event_name), payload = std::string(json_payload)] {
    for (auto& window : core->windows) {
      if (!window->destroyed) core->deliver_event(*window, name, payload);
    }
  });
  return {};
}

}  // namespace corvane::platform::shell

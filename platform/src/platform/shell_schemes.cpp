#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

#include "common/ascii.hpp"
#include "platform/shell_private.hpp"

namespace corvane::platform::shell {
namespace {

// Request bodies above this are refused: no scheme of ours takes uploads this large.
constexpr std::size_t kMaxRequestBodyBytes = 16u * 1024 * 1024;

struct SchemeEntry {
  std::weak_ptr<ShellCore> shell;
  SchemeHandler handler;
};

Result<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (stream == nullptr) return body;
  char buffer[16 * 1024];
  for (;;) {
    GError* error = nullptr;
    const gssize count = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (count < 0) {
      std::string message = error != nullptr ? error->message : "read failed";
      g_clear_error(&error);
      g_object_unref(stream);
      return fail("request body: " + message);
    }
    if (count == 0) break;
    if (body.size() + static_cast<std::size_t>(count) > kMaxRequestBodyBytes) {
      g_object_unref(stream);
      return fail("request body too large");
    }
    body.append(buffer, static_cast<std::size_t>(count));
  }
  g_object_unref(stream);
  return body;
}

void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* body = new std::string(std::move(response.body));
  const auto size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer owner) { delete static_cast<std::string*>(owner); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : response.headers) {
    if (ascii::iequals(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_content_type(answer, content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

}  // namespace

struct SchemeResponder::State {
  std::weak_ptr<ShellCore> shell;
  WebKitURISchemeRequest* request = nullptr;
  std::atomic<bool> answered{false};

  void answer(SchemeResponse response) {
    auto owner = shell.lock();
    auto* pending = std::exchange(request, nullptr);
    // With the shell gone there is no loop to finish on, and the request died with its context.
    if (!owner) return;
    owner->post([pending, response = std::move(response)]() mutable {
      finish(pending, std::move(response));
      g_object_unref(pending);
    });
  }

  ~State() {
    if (!answered.exchange(true) && request != nullptr) {
      answer(SchemeResponse{500, {{"Content-Type", "text/plain"}}, "no answer"});
    }
  }
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  auto shell = entry->shell.lock();
  if (!shell) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "shell is gone");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

  SchemeRequest incoming;
  incoming.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  incoming.path = path != nullptr ? path : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  incoming.method = method != nullptr ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      incoming.headers.emplace_back(name, value);
    }
  }
  auto body = read_body(request);
  if (!body) {
    finish(request, SchemeResponse{413, {{"Content-Type", "text/plain"}}, body.error().message});
    return;
  }
  incoming.body = std::move(body).value();

  // The request stays referenced until the handler answers, on whatever thread it likes.
  g_object_ref(request);
  auto state = std::make_shared<SchemeResponder::State>();
  state->shell = shell;
  state->request = request;
  entry->handler(shell->handle(), std::move(incoming), SchemeResponder(std::move(state)));
}

}  // namespace

void SchemeResponder::respond(SchemeResponse response) const {
  if (state_ && !state_->answered.exchange(true)) state_->answer(std::move(response));
}

void ShellCore::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const auto& [scheme, handler] : schemes) {
    auto* entry = new SchemeEntry{weak_from_this(), handler};
    webkit_web_context_register_uri_scheme(
        web_context, scheme.c_str(), on_scheme_request, entry,
        [](gpointer data) { delete static_cast<SchemeEntry*>(data); });
    // Our schemes serve our own pages and the transport bridge: secure contexts that pages of
    // the allowed origins may fetch from.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

}  // namespace corvane::platform::shell

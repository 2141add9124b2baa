#pragma once
// WebKitGTK's JavaScript engine without a web view, for running the scripts the application
// evaluates in the page against a stand-in of the page's globals.

#include <jsc/jsc.h>

#include <string>

namespace corvane::testing {

class PageScriptEngine {
 public:
  PageScriptEngine() : context_(jsc_context_new()) {}
  ~PageScriptEngine() { g_object_unref(context_); }
  PageScriptEngine(const PageScriptEngine&) = delete;
  PageScriptEngine& operator=(const PageScriptEngine&) = delete;

  // The value of the script's last expression as text, or "exception: " and its message.
  std::string evaluate(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
    std::string text;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      text = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    } else {
      char* printed = jsc_value_to_string(value);
      text = printed != nullptr ? printed : "";
      g_free(printed);
    }
    if (value != nullptr) g_object_unref(value);
    return text;
  }

 private:
  JSCContext* context_;
};

}  // namespace corvane::testing

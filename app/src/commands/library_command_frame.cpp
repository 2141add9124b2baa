#include "commands/library_command_frame.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "command_args.hpp"
#include "common/runtime.hpp"
#include "logging/logging.hpp"

namespace corvane::app::commands {
namespace {

std::int64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// An exception escaping a body is answered like any failure, so the page's call never hangs.
Result<LibraryReply> run_guarded(const LibraryBody& body, std::string_view log_name) {
  try {
    return body();
  } catch (const std::exception& error) {
    return Error(fmt::format("{} task panicked: {}", log_name, error.what()));
  } catch (...) {
    return Error(fmt::format("{} task panicked: unknown", log_name));
  }
}

}  // namespace

LibraryReply::LibraryReply(const nlohmann::json& value)
    : json_text_(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {}

LibraryReply::LibraryReply(const nlohmann::ordered_json& value)
    : json_text_(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {}

LibraryReply LibraryReply::from_json_text(std::string text) {
  LibraryReply reply;
  reply.json_text_ = std::move(text);
  return reply;
}

Result<LibraryReply> as_reply(Result<nlohmann::json> value) {
  if (!value) return std::move(value).error();
  return LibraryReply(*value);
}

void run_framed_body_now(const AnswerChannel& answer, std::string_view log_name, const LibraryBody& body,
                         const LibraryFrameOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  if (options.frame_lines) CORVANE_LOG_DEBUG(kLibraryCommandsTarget, "entry command={}", log_name);
  Result<LibraryReply> reply = run_guarded(body, log_name);
  if (reply) {
    if (options.frame_lines) {
      CORVANE_LOG_DEBUG(kLibraryCommandsTarget, "exit command={} duration_ms={}", log_name,
                        milliseconds_since(start));
    }
    answer.resolve_json_text(reply->json_text());
    return;
  }
  const std::string& text = reply.error().message;
  if (options.frame_lines) {
    if (options.busy_line_when_scanning && text.find("library_busy_scanning") != std::string::npos) {
      CORVANE_LOG_WARN(kLibraryCommandsTarget, "busy command={} duration_ms={} error={}", log_name,
                       milliseconds_since(start), text);
    } else {
      CORVANE_LOG_ERROR(kLibraryCommandsTarget, "failed command={} duration_ms={} error={}", log_name,
                        milliseconds_since(start), text);
    }
  }
  answer.reject(text);
}

void run_library_body(CommandInvocation& invocation, LibraryBody body, LibraryFrameOptions options) {
  if (options.log_name.empty()) options.log_name = invocation.name;
  auto task = [answer = invocation.answer, body = std::move(body), options = std::move(options)] {
    run_framed_body_now(answer, options.log_name, body, options);
  };
  std::shared_ptr<runtime::Runtime> runtime = invocation.context.runtime;
  if (runtime) {
    runtime->post_blocking(std::move(task), invocation.name);
  } else {
    task();
  }
}

std::string library_refusal_text(std::string_view code, std::string_view message, const nlohmann::json& extra) {
  nlohmann::json refusal = extra.is_object() ? extra : nlohmann::json::object();
  refusal["code"] = code;
  refusal["message"] = message;
  return refusal.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run_json_text_body(CommandInvocation& invocation, std::function<Result<std::string>()> work) {
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [work = std::move(work)]() -> Result<LibraryReply> {
        Result<std::string> reply = work();
        if (!reply) return std::move(reply).error();
        return LibraryReply::from_json_text(std::move(*reply));
      },
      options);
}

void run_json_text_body_for_id(CommandInvocation& invocation, std::string id,
                               std::function<Result<std::string>(const std::string&)> work) {
  run_json_text_body(invocation, [id = std::move(id), work = std::move(work)] { return work(id); });
}

}  // namespace corvane::app::commands

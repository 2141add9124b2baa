#pragma once
// The frame every library command body shares: the body runs as a task of its own on the
// runtime's blocking pool (the arm returns at once and nothing cancels a started body), its
// work is framed by the "entry"/"exit"/"failed" lines under `local_library::commands`, and
// it answers exactly once: the result's JSON text, or the error text as a JSON string.
//
// Arguments are decoded by the arm before the body starts (see command_args.hpp): a decoding
// failure is answered with the argument error and writes no frame line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_invocation.hpp"
#include "common/result.hpp"

namespace corvane::app::commands {

inline constexpr std::string_view kLibraryCommandsTarget = "local_library::commands";

// A body's success value as JSON text. Built from a `nlohmann::json` (objects built key by key
// go out with their keys in ascending byte order) or from an `ordered_json` (a declared
// record, whose fields keep their order); null answers "null".
class LibraryReply {
 public:
  LibraryReply() : json_text_("null") {}
  LibraryReply(const nlohmann::json& value);          // NOLINT: a value is a reply
  LibraryReply(const nlohmann::ordered_json& value);  // NOLINT
  static LibraryReply from_json_text(std::string text);
  const std::string& json_text() const { return json_text_; }

 private:
  std::string json_text_;
};

// A body's JSON result as its reply; an error stays the error.
Result<LibraryReply> as_reply(Result<nlohmann::json> value);

using LibraryBody = std::function<Result<LibraryReply>()>;

struct LibraryFrameOptions {
  // The command name the frame lines carry; the invocation's name when empty.
  std::string log_name;
  // Write no frame lines (library commands outside the `local_library_` family).
  bool frame_lines = true;
  // A refusal whose text carries "library_busy_scanning" is logged as the warn-level "busy"
  // line instead of the failed line (the album-wall and statistics reads).
  bool busy_line_when_scanning = false;
};

// The options of a body that writes its own frame lines.
inline LibraryFrameOptions lines_written_by_body() {
  LibraryFrameOptions options;
  options.frame_lines = false;
  return options;
}

// Starts `body` as the invocation's task and returns at once. Without a runtime (tests of a
// body alone) the body runs on the calling thread.
void run_library_body(CommandInvocation& invocation, LibraryBody body,
                      LibraryFrameOptions options = {});

// A body that writes its own frame lines and answers the JSON text `work` returns.
void run_json_text_body(CommandInvocation& invocation, std::function<Result<std::string>()> work);
// The same for a body of one text argument, the id `work` is given.
void run_json_text_body_for_id(CommandInvocation& invocation, std::string id,
                               std::function<Result<std::string>(const std::string&)> work);

// Runs the framed body on the calling thread and answers through `answer`.
void run_framed_body_now(const AnswerChannel& answer, std::string_view log_name, const LibraryBody& body,
                         const LibraryFrameOptions& options);

// The JSON text of a catalogue refusal the page branches on: {"code", "message", ...extra},
// keys in ascending order.
std::string library_refusal_text(std::string_view code, std::string_view message,
                                 const nlohmann::json& extra = nlohmann::json::object());

}  // namespace corvane::app::commands

#pragma once
// One command from the web view as the command handler sees it: the name, the arguments
// under camelCase keys, the channel that answers the page's call exactly once, and the
// context handles a handler may take without a key.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/shell.hpp"

namespace corvane::app_state_lock {
class AppStateLock;
}
namespace corvane::transport {
class TransportAreas;
}
namespace corvane::playback {
class PlaybackAreas;
}
namespace corvane::runtime {
class Runtime;
class BackgroundTasks;
}
namespace corvane::auth {
struct AuthProcessState;
}
namespace corvane::local_library {
struct LibraryRuntime;
}
namespace corvane::platform::service_manager {
class ServiceManager;
}
namespace corvane::escape_hatches {
class DesktopExports;
}

namespace corvane::app {

// Answers one call: the first resolve or reject wins, later ones are ignored.
class AnswerChannel {
 public:
  // Receives (resolved?, one JSON value as text).
  using Sink = std::function<void(bool resolved, std::string json_value)>;

  explicit AnswerChannel(Sink sink);

  void resolve(const nlohmann::json& value) const;
  // A value already written as JSON text, sent as it is (so its key order is kept).
  void resolve_json_text(std::string json_text) const;
  // An error text, sent as a JSON string.
  void reject(std::string_view error_text) const;
  // A structured error, sent as the JSON value given.
  void reject_value(const nlohmann::json& error) const;
  bool answered() const;

 private:
  struct State;
  void deliver(bool resolved, std::string json_value) const;
  std::shared_ptr<State> state_;
};

struct CommandContext {
  std::optional<platform::shell::AppHandle> app;
  std::shared_ptr<app_state_lock::AppStateLock> state;
  // The transport side and the play road of the program that owns `state`, set with it: the
  // commands hand them to the bodies they run.
  std::shared_ptr<transport::TransportAreas> transport;
  std::shared_ptr<playback::PlaybackAreas> playback;
  // The shell's async runtime, where asynchronous command bodies run.
  std::shared_ptr<runtime::Runtime> runtime;
  // The application's sign-in memory (the pending seed nonce).
  std::shared_ptr<auth::AuthProcessState> auth_process;
  // The application's library memory (pending checks, source phases).
  std::shared_ptr<local_library::LibraryRuntime> library;
  // The platform's service manager the service commands install, start and stop through.
  std::shared_ptr<platform::service_manager::ServiceManager> services;
  std::optional<platform::shell::Window> window;
  // The calling frame's security origin, e.g. "corvane-app://localhost"; empty when unknown.
  std::string origin;
  // The dialog `pick_music_folders` shows (it answers the chosen entries or why it could not);
  // empty for the desktop's folder picker.
  std::function<void(const CommandContext&, std::string title, std::function<void(Result<std::vector<std::string>>)>)>
      folder_picker;
  // Where a command that waits on a device runs: the app's background tasks, which join it when
  // the app goes. A context built without them runs such a body on the caller's thread.
  std::weak_ptr<runtime::BackgroundTasks> command_threads;
  // The app's Desktop exports, one at a time.
  std::shared_ptr<escape_hatches::DesktopExports> desktop_exports;
};

struct CommandInvocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  AnswerChannel answer;
  CommandContext context;
};

}  // namespace corvane::app

// The folder commands of the source picker: the folder browser's listing, the desktop's folder
// picker, the disk-access settings pane and the manual reconcile of one source with the backend.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_args.hpp"
#include "commands/command_bodies.hpp"
#include "commands/folder_picker_seam.hpp"
#include "commands/library_command_frame.hpp"
#include "common/ascii.hpp"
#include "common/runtime.hpp"
#include "local_library/commands/directory_entries.hpp"
#include "local_library/library_runtime.hpp"
#include "local_library/sources/library_path_util.hpp"
#include "local_library/sources/source_reconcile.hpp"
#include "logging/logging.hpp"
#include "platform/folder_picker.hpp"

namespace corvane::app::commands {
namespace {

constexpr std::string_view kLibraryFolderCommandsTarget = "local_library::commands";
constexpr std::string_view kPickerTitle = "Select Music Folders";

void desktop_picker(const CommandContext& context, std::string title, FolderPickerDone done) {
  if (!context.app) return done(Error("no application window to show the folder picker over"));
  platform::shell::pick_folders(*context.app, {std::move(title), true}, std::move(done));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Answers once: the dialog's answer, or, when every holder of the picker's callback lets go
// of it unanswered, the dropped text.
class PickerAnswer {
 public:
  PickerAnswer(AnswerChannel answer, std::shared_ptr<runtime::Runtime> runtime)
      : answer_(std::move(answer)), runtime_(std::move(runtime)) {}
  PickerAnswer(const PickerAnswer&) = delete;
  PickerAnswer& operator=(const PickerAnswer&) = delete;
  ~PickerAnswer() {
    if (!finished_) answer_.reject("folder picker dropped: the dialog closed without an answer");
  }

  void finish(Result<std::vector<std::string>> picked) {
    finished_ = true;
    if (!picked) return answer_.reject("folder picker dropped: " + picked.error().message);
    // Resolving the chosen folders touches the disk: never on the dialog's thread.
    auto normalise = [answer = answer_, entries = std::move(*picked)]() mutable {
      std::vector<std::string> paths;
      for (const std::string& entry : entries) {
        if (auto path = picked_entry_path(entry)) paths.push_back(std::move(*path));
      }
      auto normalised = library_path_util::normalize_submitted_source_paths(std::move(paths));
      if (!normalised) return answer.reject("folder picker normalize: " + normalised.error().message);
      answer.resolve(nlohmann::json(*normalised));
    };
    if (runtime_) {
      runtime_->post_blocking(std::move(normalise), "pick_music_folders");
    } else {
      normalise();
    }
  }

 private:
  AnswerChannel answer_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::atomic<bool> finished_{false};
};

}  // namespace

std::optional<std::string> picked_entry_path(std::string_view entry) {
  constexpr std::string_view kFileScheme = "file://";
  if (entry.size() >= kFileScheme.size() && ascii::lower(entry.substr(0, kFileScheme.size())) == kFileScheme) {
    const std::string_view rest = entry.substr(kFileScheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && ascii::lower(host) != "localhost") return std::nullopt;
    return percent_decoded(rest.substr(slash));
  }
  const auto colon = entry.find(':');
  const auto first_slash = entry.find('/');
  if (colon != std::string_view::npos && (first_slash == std::string_view::npos || colon < first_slash)) {
    return std::nullopt;  // a URI of another scheme
  }
  return std::string(entry);
}

void list_directory(CommandInvocation& invocation, const CommandArgs& args) {
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [path = args.get<std::string>("path")]() -> Result<LibraryReply> {
        auto listing = local_library::commands::list_directory(path);
        if (!listing) return std::move(listing).error();
        return LibraryReply::from_json_text(std::move(*listing));
      },
      options);
}

// A second name for the same listing. Any folder may be listed on purpose: it is how the user
// finds a music folder to add before it is a library source, so no source or root can bound
// it. Only the shell's pages may invoke it, it shows folder names alone (never a file's
// content), and it reads nothing the signed-in user could not open in the system's own picker.
void browse_directory(CommandInvocation& invocation, const CommandArgs& args) { list_directory(invocation, args); }

void pick_music_folders(CommandInvocation& invocation, const CommandArgs&) {
  FolderPicker picker = invocation.context.folder_picker;
  if (!picker) picker = desktop_picker;
  auto pending = std::make_shared<PickerAnswer>(invocation.answer, invocation.context.runtime);
  picker(invocation.context, std::string(kPickerTitle),
         [pending](Result<std::vector<std::string>> picked) { pending->finish(std::move(picked)); });
}

void open_fda_settings(CommandInvocation& invocation, const CommandArgs&) {
  // Folder access here is decided by the files' own permissions: there is no privacy pane
  // that grants it, so nothing needs opening.
  CORVANE_LOG_INFO(kLibraryFolderCommandsTarget, "[FDA] no disk-access settings pane on this platform — nothing to open");
  invocation.answer.resolve(nullptr);
}

void reconcile_source_manual(CommandInvocation& invocation, const CommandArgs& args) {
  if (!invocation.context.library) return invocation.answer.reject("library unavailable");
  std::optional<platform::shell::AppHandle> app = invocation.context.app;
  LibraryFrameOptions options;
  options.frame_lines = false;
  run_library_body(
      invocation,
      [app, warned = invocation.context.library->core->warned_folders, source_id = args.get<std::string>("sourceId"),
       source_path = args.get<std::string>("sourcePath")]() -> Result<LibraryReply> {
        auto verdict = local_library::source_reconcile::reconcile_source_manual(
            warned, source_id, source_path, [app](const nlohmann::json& result) {
              if (app) (void)app->emit(local_library::source_reconcile::kResultEvent, result.dump());
            });
        if (!verdict) return std::move(verdict).error();
        return LibraryReply(*verdict);
      },
      options);
}

}  // namespace corvane::app::commands

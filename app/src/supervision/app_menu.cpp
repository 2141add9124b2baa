#include "supervision/app_menu.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "logging/logging.hpp"
#include "shell_config.hpp"
#include "supervision/escape_hatches.hpp"
#include "supervision/help_menu.hpp"

namespace corvane::app_menu {
namespace {

using platform::shell::Menu;
using platform::shell::MenuItem;
using platform::shell::MenuRole;

constexpr std::string_view kAppMenuTarget = "corvane_connector::help_menu";

MenuItem action_item(std::string_view id, std::string label) {
  MenuItem item;
  item.id = std::string(id);
  item.label = std::move(label);
  return item;
}

MenuItem separator_item() {
  MenuItem item;
  item.separator = true;
  return item;
}

MenuItem about_item() {
  MenuItem item;
  item.label = "About Corvane";
  item.role = MenuRole::About;
  return item;
}

std::vector<MenuItem> help_items() {
  return {action_item(kRevealLogsId, "Show Logs in Folder"), action_item("help.export_logs", "Export Logs"),
          action_item("help.save_logs_desktop", "Save Logs to Desktop\u2026"),
          action_item(escape_hatches::kResetId, "Reset\u2026")};
}

MenuItem* submenu_titled(Menu& menu, std::string_view title) {
  for (MenuItem& item : menu.items) {
    if (!item.children.empty() && item.label == title) return &item;
  }
  return nullptr;
}

}  // namespace

void inject_find_search_shortcut(Menu& menu) {
  MenuItem* edit = submenu_titled(menu, "Edit");
  if (edit == nullptr) return;
  MenuItem search = action_item(kOpenSearchId, "Search");
  search.accelerator = "CmdOrCtrl+F";
  edit->children.insert(edit->children.begin(), {std::move(search), separator_item()});
}

Menu build_app_menu(Menu base) {
  inject_find_search_shortcut(base);
  std::vector<MenuItem> additions = help_items();
  additions.push_back(separator_item());
  additions.push_back(about_item());
  if (MenuItem* help = submenu_titled(base, "Help")) {
    help->children.insert(help->children.end(), additions.begin(), additions.end());
    return base;
  }
  MenuItem help;
  help.id = "help";
  help.label = "Help";
  help.children = std::move(additions);
  base.items.push_back(std::move(help));
  return base;
}

void show_help_error(const platform::shell::AppHandle& app, std::string_view title, std::string_view detail) {
  (void)app.emit(kHelpErrorEvent, nlohmann::json(std::string(detail)).dump());
  escape_hatches::show_native_error(app, title, detail);
}

void handle_menu_event(const platform::shell::AppHandle& app, const platform::shell::MenuEvent& event) {
  if (event.id == kOpenSearchId) {
    const std::optional<platform::shell::Window> main = app.get_window(app::kMainWindowLabel);
    if (!main) return;
    if (const Status evaluated = main->eval(kFindShortcutScript); !evaluated) {
      CORVANE_LOG_WARN(kAppMenuTarget, "[HelpMenu] find-shortcut eval failed: {}", evaluated.error().message);
    }
    return;
  }
  if (event.id != kRevealLogsId) return;
  const std::shared_ptr<runtime::Runtime> runtime = app.state<runtime::Runtime>();
  if (!runtime) return;
  runtime->post_blocking(
      [app] {
        const Status revealed = help_menu::reveal_logs_inner();
        if (revealed) return;
        CORVANE_LOG_ERROR(kAppMenuTarget, "[HelpMenu] reveal_logs failed: {}", revealed.error().message);
        show_help_error(app, "Could not open logs folder", revealed.error().message);
      },
      "help-menu-reveal-logs");
}

}  // namespace corvane::app_menu

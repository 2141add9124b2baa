#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervision/app_menu.hpp"

namespace corvane::app {
namespace {

using platform::shell::Menu;
using platform::shell::MenuItem;
using platform::shell::MenuRole;

// One line per entry, submenus indented: "label <id> [accelerator] (role)", "---" for a separator.
void outline_into(const std::vector<MenuItem>& items, const std::string& indent, std::string& out) {
  for (const MenuItem& item : items) {
    if (item.separator) {
      out += indent + "---\n";
      continue;
    }
    out += indent + item.label;
    if (!item.id.empty()) out += " <" + item.id + ">";
    if (!item.accelerator.empty()) out += " [" + item.accelerator + "]";
    if (item.role == MenuRole::About) out += " (about)";
    if (!item.enabled) out += " (disabled)";
    out += "\n";
    outline_into(item.children, indent + "  ", out);
  }
}

std::string outline(const Menu& menu) {
  std::string out;
  outline_into(menu.items, "", out);
  return out;
}

MenuItem leaf(std::string label, std::string id = {}) {
  MenuItem item;
  item.label = std::move(label);
  item.id = std::move(id);
  return item;
}

MenuItem submenu(std::string label, std::vector<MenuItem> children) {
  MenuItem item = leaf(std::move(label));
  item.children = std::move(children);
  return item;
}

constexpr const char* kHelpAdditions =
    "  Show Logs in Folder <help.reveal_logs>\n"
    "  Export Logs <help.export_logs>\n"
    "  Save Logs to Desktop\u2026 <help.save_logs_desktop>\n"
    "  Reset\u2026 <escape.reset>\n"
    "  ---\n"
    "  About Corvane (about)\n";

TEST(AppMenu, adds_search_to_the_first_edit_submenu_and_the_support_items_to_the_first_help_submenu) {
  const struct {
    const char* name;
    Menu base;
    std::string expected;
  } cases[] = {
      {"no menus at all", Menu{}, std::string("Help <help>\n") + kHelpAdditions},
      {"an Edit menu, no Help",
       Menu{{submenu("Edit", {leaf("Copy", "copy")})}},
       std::string("Edit\n  Search <edit.open_search> [CmdOrCtrl+F]\n  ---\n  Copy <copy>\nHelp <help>\n") +
           kHelpAdditions},
      {"an existing Help menu keeps its items first",
       Menu{{submenu("Help", {leaf("Guide", "guide")}), submenu("View", {leaf("Zoom", "zoom")})}},
       std::string("Help\n  Guide <guide>\n") + kHelpAdditions + "View\n  Zoom <zoom>\n"},
      {"titles match exactly and only submenus count",
       Menu{{leaf("Edit", "edit.leaf"), submenu("edit", {leaf("Cut", "cut")}), submenu("Edit", {leaf("Paste", "paste")}),
             submenu("Edit", {leaf("Again", "again")}), submenu("Help", {leaf("A", "a")}),
             submenu("Help", {leaf("B", "b")})}},
       std::string("Edit <edit.leaf>\nedit\n  Cut <cut>\nEdit\n  Search <edit.open_search> [CmdOrCtrl+F]\n  ---\n"
                   "  Paste <paste>\nEdit\n  Again <again>\nHelp\n  A <a>\n") +
           kHelpAdditions + "Help\n  B <b>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline(app_menu::build_app_menu(c.base)), c.expected) << c.name;
}

TEST(AppMenu, the_platform_default_menu_gets_search_above_its_editing_commands) {
  const Menu menu = app_menu::build_app_menu(platform::shell::default_app_menu());
  ASSERT_EQ(menu.items.size(), 2u);
  const MenuItem& edit = menu.items[0];
  ASSERT_EQ(edit.label, "Edit");
  ASSERT_GE(edit.children.size(), 3u);
  EXPECT_EQ(edit.children[0].id, app_menu::kOpenSearchId);
  EXPECT_EQ(edit.children[0].accelerator, "CmdOrCtrl+F");
  EXPECT_TRUE(edit.children[1].separator);
  EXPECT_EQ(edit.children[2].role, MenuRole::Undo);
  EXPECT_EQ(menu.items[1].id, "help");
}

}  // namespace
}  // namespace corvane::app

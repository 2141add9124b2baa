#include <algorithm>

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "platform/shell_private.hpp"

namespace corvane::platform::shell {
namespace {

constexpr const char* kMenuIdKey = "corvane-menu-id";

struct MenuTarget {
  std::weak_ptr<ShellCore> shell;
};

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* target = static_cast<MenuTarget*>(data);
  auto shell = target->shell.lock();
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
  if (shell && id != nullptr) shell->dispatch_menu_event(id);
}

// Where a menu's items act: the shell for routed ids and, in a window's menu bar, that window
// for roles and accelerators. The menu widgets die with the window, so the pointers stay valid.
struct MenuContext {
  std::weak_ptr<ShellCore> shell;
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
  GtkAccelGroup* accelerators = nullptr;
};

struct RoleTarget {
  MenuRole role;
  GtkWindow* window;
  WebKitWebView* web_view;
};

const char* editing_command(MenuRole role) {
  switch (role) {
    case MenuRole::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuRole::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case MenuRole::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuRole::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuRole::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuRole::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    case MenuRole::None:
    case MenuRole::About: return nullptr;
  }
  return nullptr;
}

void on_role_activate(GtkMenuItem*, gpointer data) {
  const auto* target = static_cast<RoleTarget*>(data);
  if (target->role == MenuRole::About) {
    gtk_show_about_dialog(target->window, "program-name", "Corvane", nullptr);
    return;
  }
  const char* command = editing_command(target->role);
  if (command != nullptr && target->web_view != nullptr) webkit_web_view_execute_editing_command(target->web_view, command);
}

void attach_accelerator(GtkWidget* widget, const MenuItem& item, const MenuContext& context) {
  if (item.accelerator.empty() || context.accelerators == nullptr) return;
  const std::string name = gtk_accelerator_name(item.accelerator);
  guint key = 0;
  GdkModifierType modifiers{};
  if (!name.empty()) gtk_accelerator_parse(name.c_str(), &key, &modifiers);
  if (key == 0) {
    log_line(tracing::Level::Warn, "[Menu] unusable accelerator " + item.accelerator + " for " + item.id);
    return;
  }
  gtk_widget_add_accelerator(widget, "activate", context.accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
}

GtkWidget* build_item(const MenuItem& item, const MenuContext& context);

GtkWidget* build_menu(const std::vector<MenuItem>& items, const MenuContext& context) {
  GtkWidget* menu = gtk_menu_new();
  if (context.accelerators != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), context.accelerators);
  for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(item, context));
  return menu;
}

GtkWidget* build_item(const MenuItem& item, const MenuContext& context) {
  if (item.separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
  gtk_widget_set_sensitive(widget, item.enabled);
  if (!item.children.empty()) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children, context));
  } else if (item.role != MenuRole::None) {
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_role_activate),
                          new RoleTarget{item.role, context.window, context.web_view},
                          [](gpointer data, GClosure*) { delete static_cast<RoleTarget*>(data); }, GConnectFlags{});
  } else if (!item.id.empty()) {
    g_object_set_data_full(G_OBJECT(widget), kMenuIdKey, g_strdup(item.id.c_str()), g_free);
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), new MenuTarget{context.shell},
                          [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); },
                          GConnectFlags{});
  }
  attach_accelerator(widget, item, context);
  gtk_widget_show_all(widget);
  return widget;
}

GtkWidget* find_item_widget(GtkWidget* menu, const std::string& id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), kMenuIdKey));
    if (item_id != nullptr && id == item_id) found = GTK_WIDGET(child->data);
  }
  g_list_free(children);
  return found;
}

// Whether a D-Bus session bus exists and, when `name` is given, whether it has an owner. Under Xvfb in CI there is
// often no session bus at all; then trays and notifications quietly do nothing.
bool session_bus_name_present(const char* name) {
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  if (name == nullptr) {
    g_object_unref(bus);
    return true;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
      &error);
  bool present = false;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

struct DialogDone {
  std::function<void(std::optional<std::size_t>)> on_close;
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* done = static_cast<DialogDone*>(data);
  auto callback = std::move(done->on_close);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (!callback) return;
  if (response >= 0) {
    callback(static_cast<std::size_t>(response));
  } else {
    callback(std::nullopt);
  }
}

}  // namespace

GtkWidget* ShellCore::build_menu_bar(const Menu& menu, WindowCore& window) {
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window.window), accelerators);
  g_object_unref(accelerators);  // the window holds it
  const MenuContext context{weak_from_this(), GTK_WINDOW(window.window), window.web_view, accelerators};
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& item : menu.items) gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_item(item, context));
  return bar;
}

Menu default_app_menu() {
  const auto role = [](std::string label, MenuRole role) {
    MenuItem item;
    item.label = std::move(label);
    item.role = role;
    return item;
  };
  MenuItem separator;
  separator.separator = true;
  MenuItem edit;
  edit.label = "Edit";
  edit.children = {role("Undo", MenuRole::Undo), role("Redo", MenuRole::Redo),   separator,
                   role("Cut", MenuRole::Cut),   role("Copy", MenuRole::Copy),   role("Paste", MenuRole::Paste),
                   role("Select All", MenuRole::SelectAll)};
  Menu menu;
  menu.items.push_back(std::move(edit));
  return menu;
}

std::string gtk_accelerator_name(std::string_view accelerator) {
  std::string name;
  std::string key;
  std::size_t start = 0;
  while (start <= accelerator.size()) {
    const std::size_t plus = std::min(accelerator.find('+', start), accelerator.size());
    const std::string_view part = accelerator.substr(start, plus - start);
    start = plus + 1;
    if (!key.empty()) return {};  // the key must come last
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      name += "<Control>";
    } else if (part == "Shift") {
      name += "<Shift>";
    } else if (part == "Alt") {
      name += "<Alt>";
    } else if (part.size() == 1 && g_ascii_isalnum(part[0])) {
      key = std::string(1, g_ascii_tolower(part[0]));
    } else {
      return {};
    }
  }
  return key.empty() ? std::string() : name + key;
}

void ShellCore::dispatch_menu_event(const std::string& id) {
  if (menu_event_handler) menu_event_handler(handle(), MenuEvent{id});
}

bool AppHandle::set_tray(const TrayConfig& tray) const {
  auto installed = core_->query<bool>([core = core_, tray]() -> Result<bool> {
    if (!session_bus_name_present("org.kde.StatusNotifierWatcher")) {
      log_line(tracing::Level::Info, "[Tray] no status-notifier host: tray not shown");
      return false;
    }
    if (core->tray == nullptr) {
      core->tray = G_OBJECT(app_indicator_new(tray.id.c_str(), tray.icon_name.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    } else {
      app_indicator_set_icon_full(APP_INDICATOR(core->tray), tray.icon_name.c_str(),
                                  tray.tooltip.c_str());
    }
    auto* indicator = APP_INDICATOR(core->tray);
    if (!tray.tooltip.empty()) app_indicator_set_title(indicator, tray.tooltip.c_str());
    GtkWidget* menu = build_menu(tray.menu.items, MenuContext{core->weak_from_this(), nullptr, nullptr, nullptr});
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    if (!tray.secondary_activate_id.empty()) {
      app_indicator_set_secondary_activate_target(indicator, find_item_widget(menu, tray.secondary_activate_id));
    }
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  });
  return installed && *installed;
}

void AppHandle::show_message_dialog(MessageDialog dialog,
                                    std::function<void(std::optional<std::size_t>)> on_close) const {
  core_->post([core = core_, dialog = std::move(dialog), on_close = std::move(on_close)]() mutable {
    GtkWindow* parent = nullptr;
    for (auto& window : core->windows) {
      if (!window->destroyed && gtk_widget_get_visible(window->window)) {
        parent = GTK_WINDOW(window->window);
        break;
      }
    }
    const GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                                : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                      : GTK_MESSAGE_INFO;
    GtkWidget* widget = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    GtkWidget* default_widget = nullptr;
    for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
      if (dialog.default_button == i) default_widget = button;
    }
    if (default_widget != nullptr) {
      gtk_dialog_set_default_response(GTK_DIALOG(widget), static_cast<gint>(*dialog.default_button));
    }
    g_signal_connect_data(widget, "response", G_CALLBACK(on_dialog_response),
                          new DialogDone{std::move(on_close)},
                          [](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); },
                          GConnectFlags{});
    gtk_widget_show(widget);
    if (default_widget != nullptr) gtk_widget_grab_focus(default_widget);
  });
}

bool AppHandle::notify(std::string_view title, std::string_view body) const {
  auto shown = core_->query<bool>(
      [core = core_, title = std::string(title), body = std::string(body)]() -> Result<bool> {
        // The notification service may be started on demand, so only the bus must exist.
        if (!session_bus_name_present(nullptr)) return false;
        if (!core->notifications_ready) core->notifications_ready = notify_init(core->app_id.c_str());
        if (!core->notifications_ready) return false;
        NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        const bool ok = notify_notification_show(note, &error);
        if (!ok) {
          log_line(tracing::Level::Info, std::string("[Notify] not shown: ") +
                                             (error != nullptr ? error->message : "unknown"));
        }
        g_clear_error(&error);
        g_object_unref(note);
        return ok;
      });
  return shown && *shown;
}

}  // namespace corvane::platform::shell

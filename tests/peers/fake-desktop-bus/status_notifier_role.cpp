// A StatusNotifier host: the watcher a tray item registers with, and a panel that reads the
// item's dbusmenu and clicks it.
//   status_notifier layout               logs the item's id, title and menu entries
//   status_notifier click LABEL...       sends dbusmenu Event "clicked" to the entry so labelled
//   status_notifier secondary_activate   sends SecondaryActivate (a middle click on the icon)
#include <optional>
#include <string>

#include "roles.hpp"

namespace corvane::peers::desktop_bus {
namespace {

constexpr std::string_view kWatcherIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr int kCallTimeoutMs = 3000;

struct RegisteredItem {
  std::string bus_name;
  std::string object_path;
};

std::optional<RegisteredItem>& registered_item() {
  static std::optional<RegisteredItem> item;
  return item;
}

GVariant* call(RoleContext& context, const std::string& bus, const std::string& path, const char* interface,
               const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(context.connection, bus.c_str(), path.c_str(), interface, method,
                                                parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                                &error);
  if (reply == nullptr) {
    context.log->write("call_failed", {{"method", method}, {"error", error != nullptr ? error->message : ""}});
    g_clear_error(&error);
  }
  return reply;
}

std::optional<std::string> item_property(RoleContext& context, const RegisteredItem& item, const char* name) {
  GVariant* reply = call(context, item.bus_name, item.object_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name));
  if (reply == nullptr) return std::nullopt;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::optional<std::string> text;
  if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(boxed, nullptr);
  }
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return text;
}

struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
};

// The top level of the item's menu, in order.
std::optional<std::vector<MenuEntry>> menu_entries(RoleContext& context, const RegisteredItem& item) {
  const std::optional<std::string> menu_path = item_property(context, item, "Menu");
  if (!menu_path) return std::nullopt;
  GVariant* reply = call(context, item.bus_name, *menu_path, kMenuInterface, "GetLayout",
                         g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
  if (reply == nullptr) return std::nullopt;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* node = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
    g_variant_unref(properties);
    g_variant_unref(node);
    g_variant_unref(boxed);
    entries.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

bool log_layout(RoleContext& context, const RegisteredItem& item) {
  const auto entries = menu_entries(context, item);
  if (!entries) return false;
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const MenuEntry& entry : *entries) {
    listed.push_back({{"label", entry.label}, {"type", entry.type}, {"enabled", entry.enabled}});
  }
  context.log->write("layout", {{"id", item_property(context, item, "Id").value_or("")},
                                {"title", item_property(context, item, "Title").value_or("")},
                                {"entries", listed}});
  return true;
}

bool click(RoleContext& context, const RegisteredItem& item, const std::string& label) {
  const auto entries = menu_entries(context, item);
  if (!entries) return false;
  const std::optional<std::string> menu_path = item_property(context, item, "Menu");
  for (const MenuEntry& entry : *entries) {
    if (entry.label != label) continue;
    GVariant* reply = call(context, item.bus_name, *menu_path, kMenuInterface, "Event",
                           g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    context.log->write("clicked", {{"label", label}});
    return true;
  }
  return false;
}

bool secondary_activate(RoleContext& context, const RegisteredItem& item) {
  GVariant* reply =
      call(context, item.bus_name, item.object_path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0));
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  context.log->write("secondary_activate");
  return true;
}

void on_watcher_method(RoleContext& context, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    // An item names either its object path (on the caller's connection) or a bus name.
    RegisteredItem item = service[0] == '/' ? RegisteredItem{sender, service}
                                            : RegisteredItem{service, "/StatusNotifierItem"};
    context.log->write("item_registered", {{"bus_name", item.bus_name}, {"object_path", item.object_path}});
    registered_item() = std::move(item);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* on_watcher_property(RoleContext&, const gchar* property) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    const auto& item = registered_item();
    const gchar* names[] = {item ? item->bus_name.c_str() : nullptr, nullptr};
    return g_variant_new_strv(names, item ? 1 : 0);
  }
  return nullptr;
}

bool on_watcher_command(RoleContext& context, const std::vector<std::string>& words) {
  const auto& item = registered_item();
  if (!item || words.empty()) return false;
  if (words[0] == "layout" && words.size() == 1) return log_layout(context, *item);
  if (words[0] == "secondary_activate" && words.size() == 1) return secondary_activate(context, *item);
  if (words[0] == "click" && words.size() > 1) {
    std::string label = words[1];
    for (std::size_t i = 2; i < words.size(); ++i) label += " " + words[i];
    return click(context, *item, label);
  }
  return false;
}

}  // namespace

const Role& status_notifier_role() {
  static const Role role{"status_notifier", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         kWatcherIntrospection,    on_watcher_method,                       on_watcher_command,
                         on_watcher_property};
  return role;
}

}  // namespace corvane::peers::desktop_bus

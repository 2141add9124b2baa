// The desktop notification service: logs every Notify with its summary and body.
#include "roles.hpp"

namespace corvane::peers::desktop_bus {
namespace {

constexpr std::string_view kNotificationsIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
  </interface>
</node>)";

void on_notifications_method(RoleContext& context, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (g_strcmp0(method, "Notify") == 0) {
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    const std::uint64_t id = context.log->write("notify", {{"app_name", app_name}, {"summary", summary}, {"body", body}});
    GVariant* answer = g_variant_new("(u)", static_cast<guint32>(id));
    if (context.options->notify_reply_delay_ms == 0) {
      g_dbus_method_invocation_return_value(invocation, answer);
      return;
    }
    struct Later {
      GDBusMethodInvocation* invocation;
      GVariant* answer;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, context.options->notify_reply_delay_ms,
        [](gpointer data) -> gboolean {
          const auto* later = static_cast<Later*>(data);
          g_dbus_method_invocation_return_value(later->invocation, later->answer);
          return G_SOURCE_REMOVE;
        },
        new Later{invocation, g_variant_ref_sink(answer)},
        [](gpointer data) {
          const auto* later = static_cast<Later*>(data);
          g_variant_unref(later->answer);
          delete later;
        });
    return;
  }
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    return;
  }
  if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake-desktop-bus", "tests", "1", "1.2"));
    return;
  }
  if (g_strcmp0(method, "CloseNotification") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

bool on_notifications_command(RoleContext&, const std::vector<std::string>&) { return false; }

}  // namespace

const Role& notifications_role() {
  static const Role role{"notifications", "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         kNotificationsIntrospection, on_notifications_method, on_notifications_command};
  return role;
}

}  // namespace corvane::peers::desktop_bus

// The file manager's FileManager1 interface: logs the items it is asked to show.
#include "roles.hpp"

namespace corvane::peers::desktop_bus {
namespace {

constexpr std::string_view kFileManagerIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg name="uris" type="as" direction="in"/>
      <arg name="startup_id" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

void on_file_manager_method(RoleContext& context, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (g_strcmp0(method, "ShowItems") == 0) {
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
      GVariant* uri = g_variant_get_child_value(uris, i);
      listed.push_back(g_variant_get_string(uri, nullptr));
      g_variant_unref(uri);
    }
    g_variant_unref(uris);
    context.log->write("show_items", {{"uris", listed}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

bool on_file_manager_command(RoleContext&, const std::vector<std::string>&) { return false; }

}  // namespace

const Role& file_manager_role() {
  static const Role role{"file_manager", "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         kFileManagerIntrospection, on_file_manager_method, on_file_manager_command};
  return role;
}

}  // namespace corvane::peers::desktop_bus

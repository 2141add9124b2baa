// logind's Manager as far as the connector uses it: Inhibit hands out the write end of a
// pipe and logs when the last copy of it closes; "logind prepare_for_sleep true|false" sends
// PrepareForSleep.
#include <fcntl.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>

#include "roles.hpp"

namespace corvane::peers::desktop_bus {
namespace {

constexpr std::string_view kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/>
      <arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
    <signal name="PrepareForSleep"><arg name="start" type="b"/></signal>
  </interface>
</node>)";

struct HeldInhibitor {
  RoleContext* context;
  std::uint64_t id;
  int read_end;
};

gboolean on_inhibitor_closed(gint read_end, GIOCondition, gpointer data) {
  auto* held = static_cast<HeldInhibitor*>(data);
  char byte;
  // The write end never carries data: readable means every copy of it is closed.
  if (::read(read_end, &byte, 1) > 0) return G_SOURCE_CONTINUE;
  held->context->log->write("inhibitor_closed", {{"id", held->id}});
  ::close(read_end);
  delete held;
  return G_SOURCE_REMOVE;
}

void answer_inhibit(RoleContext& context, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* what = nullptr;
  const gchar* who = nullptr;
  const gchar* why = nullptr;
  const gchar* mode = nullptr;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  const std::uint64_t id = context.log->write(
      "inhibit", {{"what", what}, {"who", who}, {"why", why}, {"mode", mode}, {"refused", context.options->refuse_inhibit}});
  if (context.options->refuse_inhibit) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Permission denied");
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe failed");
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
  ::close(ends[1]);
  g_unix_fd_add(ends[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_inhibitor_closed,
                new HeldInhibitor{&context, id, ends[0]});
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
  g_object_unref(fds);
}

void on_method(RoleContext& context, const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (g_strcmp0(method, "Inhibit") == 0) return answer_inhibit(context, parameters, invocation);
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

bool on_command(RoleContext& context, const std::vector<std::string>& words) {
  if (words.size() != 2 || words[0] != "prepare_for_sleep" || (words[1] != "true" && words[1] != "false")) {
    return false;
  }
  const bool start = words[1] == "true";
  g_dbus_connection_emit_signal(context.connection, nullptr, "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", start),
                                nullptr);
  g_dbus_connection_flush_sync(context.connection, nullptr, nullptr);
  context.log->write("prepare_for_sleep", {{"start", start}});
  return true;
}

}  // namespace

const Role& logind_role() {
  static const Role role{"logind", "org.freedesktop.login1", "/org/freedesktop/login1", kIntrospection, on_method,
                         on_command};
  return role;
}

}  // namespace corvane::peers::desktop_bus

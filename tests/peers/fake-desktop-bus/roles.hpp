#pragma once
// A desktop service the fake bus plays: the name it owns, its object, what it answers and
// what it does on a command from standard input. A new role is one more entry in all_roles().

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared/event_log.hpp"

namespace corvane::peers::desktop_bus {

struct Options {
  // logind: Inhibit answers an access-denied error instead of a descriptor.
  bool refuse_inhibit = false;
  // notifications: each Notify is answered this long after it came, as a busy notification
  // service answers; a caller that waits for the answer is held that long.
  unsigned notify_reply_delay_ms = 0;
};

struct RoleContext {
  GDBusConnection* connection = nullptr;
  EventLog* log = nullptr;
  const Options* options = nullptr;
};

struct Role {
  std::string_view name;
  std::string_view bus_name;
  std::string_view object_path;
  std::string_view introspection_xml;
  void (*on_method)(RoleContext& context, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation);
  // A command line's words after the role's name; false when the role does not know it.
  bool (*on_command)(RoleContext& context, const std::vector<std::string>& words);
  // A property of the role's interface; nullptr (or no function) when it has none.
  GVariant* (*on_property)(RoleContext& context, const gchar* property) = nullptr;
};

const Role& logind_role();
const Role& status_notifier_role();
const Role& notifications_role();
const Role& file_manager_role();

inline std::vector<const Role*> all_roles() {
  return {&logind_role(), &status_notifier_role(), &notifications_role(), &file_manager_role()};
}

}  // namespace corvane::peers::desktop_bus

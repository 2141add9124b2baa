// fake-desktop-bus: desktop services on a private message bus, one per --role.
//
//   fake-desktop-bus --bus ADDRESS --role logind [--role ...] [--refuse-inhibit]
//                    [--notify-reply-delay-ms MS] [--log FILE]
//
// Roles: logind, status_notifier (a tray host), notifications, file_manager.
//
// Each role owns its well-known name on the bus at ADDRESS and logs the calls it answers as
// JSON lines (--log). Standard input takes commands, one a line: the role's name, then its
// command (for example "logind prepare_for_sleep false"); each is answered "OK" or "ERR" on
// standard output. Prints "READY bus=ADDRESS" once every name is owned; SIGTERM, SIGINT or the
// end of standard input ends it.

#include <glib-unix.h>
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "roles.hpp"

namespace {

using corvane::peers::EventLog;
using namespace corvane::peers::desktop_bus;

struct Served {
  const Role* role;
  RoleContext context;
  GDBusNodeInfo* node = nullptr;
};

struct Peer {
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::string address;
  std::vector<std::unique_ptr<Served>> served;
  std::size_t names_owned = 0;
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* served = static_cast<Served*>(data);
  served->role->on_method(served->context, method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
  auto* served = static_cast<Served*>(data);
  GVariant* value = served->role->on_property != nullptr ? served->role->on_property(served->context, property) : nullptr;
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  if (++peer->names_owned == peer->served.size()) {
    std::cout << "READY bus=" << peer->address << std::endl;
  }
}

void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  std::cerr << "fake-desktop-bus: could not own " << name << "\n";
  g_main_loop_quit(static_cast<Peer*>(data)->loop);
}

bool run_command(Peer& peer, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return false;
  for (auto& served : peer.served) {
    if (served->role->name != words.front()) continue;
    return served->role->on_command(served->context, {words.begin() + 1, words.end()});
  }
  return false;
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  gchar* text = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(peer->loop);
    return G_SOURCE_REMOVE;
  }
  std::string line(text, length);
  g_free(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::cout << (run_command(*peer, line) ? "OK" : "ERR") << std::endl;
  return G_SOURCE_CONTINUE;
}

gboolean on_stop_signal(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_CONTINUE;
}

const Role* find_role(std::string_view name) {
  for (const Role* role : all_roles()) {
    if (role->name == name) return role;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Peer peer;
  Options options;
  std::string log_path;
  std::vector<const Role*> roles;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--bus" && has_value) {
      peer.address = argv[++i];
    } else if (argument == "--log" && has_value) {
      log_path = argv[++i];
    } else if (argument == "--role" && has_value) {
      const Role* role = find_role(argv[++i]);
      if (role == nullptr) {
        std::cerr << "fake-desktop-bus: unknown role " << argv[i] << "\n";
        return 2;
      }
      roles.push_back(role);
    } else if (argument == "--refuse-inhibit") {
      options.refuse_inhibit = true;
    } else if (argument == "--notify-reply-delay-ms" && has_value) {
      options.notify_reply_delay_ms = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      std::cerr << "usage: fake-desktop-bus --bus ADDRESS --role NAME [--role NAME] [--refuse-inhibit]"
                   " [--notify-reply-delay-ms MS] [--log FILE]\n";
      return 2;
    }
  }
  if (peer.address.empty() || roles.empty()) {
    std::cerr << "fake-desktop-bus: --bus and at least one --role are needed\n";
    return 2;
  }
  EventLog log(log_path);
  GError* error = nullptr;
  peer.connection = g_dbus_connection_new_for_address_sync(
      peer.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (peer.connection == nullptr) {
    std::cerr << "fake-desktop-bus: " << error->message << "\n";
    return 1;
  }
  peer.loop = g_main_loop_new(nullptr, FALSE);
  for (const Role* role : roles) {
    auto served = std::make_unique<Served>(Served{role, {peer.connection, &log, &options}});
    served->node = g_dbus_node_info_new_for_xml(std::string(role->introspection_xml).c_str(), &error);
    if (served->node == nullptr) {
      std::cerr << "fake-desktop-bus: " << error->message << "\n";
      return 1;
    }
    if (g_dbus_connection_register_object(peer.connection, std::string(role->object_path).c_str(),
                                          served->node->interfaces[0], &kVTable, served.get(), nullptr,
                                          &error) == 0) {
      std::cerr << "fake-desktop-bus: " << error->message << "\n";
      return 1;
    }
    peer.served.push_back(std::move(served));
  }
  for (const Role* role : roles) {
    g_bus_own_name_on_connection(peer.connection, std::string(role->bus_name).c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_name_acquired, on_name_lost, &peer, nullptr);
  }
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, &peer);
  g_unix_signal_add(SIGTERM, on_stop_signal, peer.loop);
  g_unix_signal_add(SIGINT, on_stop_signal, peer.loop);
  g_main_loop_run(peer.loop);
  g_io_channel_unref(input);
  g_object_unref(peer.connection);
  return 0;
}

#include "supervision/logind.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace corvane::logind {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr int kCallTimeoutMs = 2000;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using OwnedError = std::unique_ptr<GError, GErrorFree>;

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
using OwnedConnection = std::unique_ptr<GDBusConnection, GObjectUnref<GDBusConnection>>;
using OwnedFdList = std::unique_ptr<GUnixFDList, GObjectUnref<GUnixFDList>>;

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using OwnedVariant = std::unique_ptr<GVariant, GVariantUnref>;

Error bus_error(std::string_view what, GError* raw) {
  OwnedError error(raw);
  return fail(std::string(what) + ": " + (error ? error->message : "unknown error"));
}

// A private connection: unlike the shared one, its loss does not end the process.
Result<OwnedConnection> connect_system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return bus_error("system bus address", error);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) return bus_error("system bus connection", error);
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return OwnedConnection(connection);
}

}  // namespace

IdleInhibitor::~IdleInhibitor() { release(); }

Status IdleInhibitor::acquire() {
  if (descriptor_ >= 0) return {};
  auto connection = connect_system_bus();
  if (!connection) return std::move(connection).error();
  GError* error = nullptr;
  GUnixFDList* raw_fds = nullptr;
  GVariant* raw_reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection->get(), kLogindName, kLogindPath, kManagerInterface, "Inhibit",
      g_variant_new("(ssss)", "idle", "Corvane", "Corvane \u2014 audio playback", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_fds, nullptr, &error);
  OwnedFdList fds(raw_fds);
  if (raw_reply == nullptr) return bus_error("logind Inhibit", error);
  OwnedVariant reply(raw_reply);
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) {
    return fail("logind Inhibit: the reply carried no descriptor");
  }
  // The list's copy closes with the list; ours is a close-on-exec duplicate.
  const int descriptor = g_unix_fd_list_get(fds.get(), index, &error);
  if (descriptor < 0) return bus_error("logind Inhibit descriptor", error);
  descriptor_ = descriptor;
  return {};
}

void IdleInhibitor::release() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  descriptor_ = -1;
}

struct SleepSignalWatch::Subscription {
  OwnedConnection connection;
  guint id = 0;
  Handler handler;
};

namespace {

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer user_data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = FALSE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  static_cast<const SleepSignalWatch::Handler*>(user_data)->operator()(going_to_sleep != FALSE);
}

}  // namespace

Result<std::unique_ptr<SleepSignalWatch>> SleepSignalWatch::subscribe(Handler handler) {
  auto connection = connect_system_bus();
  if (!connection) return std::move(connection).error();
  auto subscription = std::make_unique<Subscription>();
  subscription->connection = std::move(*connection);
  subscription->handler = std::move(handler);
  subscription->id = g_dbus_connection_signal_subscribe(
      subscription->connection.get(), kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, &subscription->handler, nullptr);
  return std::unique_ptr<SleepSignalWatch>(new SleepSignalWatch(std::move(subscription)));
}

SleepSignalWatch::SleepSignalWatch(std::unique_ptr<Subscription> subscription)
    : subscription_(std::move(subscription)) {}

SleepSignalWatch::~SleepSignalWatch() {
  if (subscription_ && subscription_->id != 0) {
    g_dbus_connection_signal_unsubscribe(subscription_->connection.get(), subscription_->id);
  }
}

}  // namespace corvane::logind

#include "platform/file_manager.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

#include "common/child_process.hpp"

namespace corvane::platform::file_manager {
namespace {

constexpr int kShowItemsTimeoutMs = 3000;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFree {
  void operator()(gchar* text) const { g_free(text); }
};

// True when the FileManager1 service answered the ShowItems call.
bool show_items_over_session_bus(const std::filesystem::path& target) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!bus) return false;
  std::unique_ptr<gchar, GFree> uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
  if (!uri) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &raw_error);
  error.reset(raw_error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

Status reveal(const std::filesystem::path& target) {
  if (show_items_over_session_bus(target)) return {};
  std::error_code ignored;
  const std::filesystem::path folder =
      std::filesystem::is_directory(target, ignored) ? target : target.parent_path();
  const std::optional<std::string> opener = child_process::find_on_path("xdg-open");
  if (!opener) return fail("xdg-open: No such file or directory");
  return child_process::spawn_detached({*opener, folder.string()});
}

}  // namespace corvane::platform::file_manager

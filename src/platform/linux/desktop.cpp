#include "platform/desktop.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace olvio::platform {

namespace {

// The call below is asynchronous, and dropping the last reference to the shared
// connection closes it, losing a message not yet written: so it lives as long as the
// process. UI thread only; a bus that could not be reached is tried again next time.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = nullptr;
  if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

}  // namespace

void show_toast(std::string_view text) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  const std::string body(text);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Olvio", 0u, "", "Olvio", body.c_str(), nullptr, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void open_with_default_handler(std::string_view uri) {
  const std::string text(uri);
  // Synchronous: the handler is started before this returns, so a caller may end
  // the process right after (the runtime prompt does).
  g_app_info_launch_default_for_uri(text.c_str(), nullptr, nullptr);
}

void open_file_with_default_for_type(const std::filesystem::path& file, std::string_view content_type) {
  const std::string type(content_type);
  const std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(g_app_info_get_default_for_type(type.c_str(), FALSE),
                                                                 g_object_unref);
  if (!app) return;
  const std::unique_ptr<GFile, decltype(&g_object_unref)> target(g_file_new_for_path(file.c_str()), g_object_unref);
  GList files = {target.get(), nullptr, nullptr};
  // Started before this returns, like the handler above.
  g_app_info_launch(app.get(), &files, nullptr, nullptr);
}

}  // namespace olvio::platform

// Call notifications over a real D-Bus session bus (the test runs under
// dbus-run-session), answered by a small notification server of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace olvio {
namespace {

// What on_call took from the Notify calls. The strings hold the latest call, while actions grows
// and has_other_hints stays set from one call to the next, so the checks on them fit an object
// that has seen a single call.
struct Received {
  std::string app_name, icon, summary, body;
  std::vector<std::string> actions;
  bool suppress_sound = false;
  bool has_other_hints = false;
  int calls = 0;
};

// The in arguments must stay in step with the tuple format on_call unpacks, and the out argument
// with the "(u)" it returns.
constexpr const char* INTROSPECTION = R"XML(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)XML";

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto& got = *static_cast<Received*>(data);
  if (std::string(method) != "Notify") return;
  const char *app, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter *actions, *hints;
  gint32 timeout;
  // The "&s" strings still belong to params, hence the copies into got. The two iterators are new
  // and are freed below.
  g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
  got.app_name = app;
  got.icon = icon;
  got.summary = summary;
  got.body = body;
  const char* action;
  while (g_variant_iter_loop(actions, "&s", &action)) got.actions.push_back(action);
  const char* key;
  GVariant* value;
  // The loop releases value on each round, so leaving it early would need an unref. A
  // suppress-sound that is not a boolean counts as another hint.
  while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
    if (std::string(key) == "suppress-sound" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      got.suppress_sound = g_variant_get_boolean(value);
    else
      got.has_other_hints = true;
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  ++got.calls;
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
}

// Turns the main loop without blocking until done() holds or ms have passed; a null context means
// the default one. The bus callbacks run only while it turns, and done() is asked once more after
// the deadline.
bool run_until(GMainContext* context, const std::function<bool()>& done, int ms) {
  // The monotonic clock counts microseconds: 5000 ms become 5000000.
  const gint64 deadline = g_get_monotonic_time() + ms * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, FALSE), g_usleep(1000);
  return done();
}

TEST(Notification, ReachesTheSessionsNotificationServer) {
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);

  // Without a notification server a call notification fails silently.
  platform::show_toast("ninguém escuta");

  Received got;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is in place before the name is claimed, so whoever finds the name also finds
  // Notify. on_call writes through &got, which must outlive the registration.
  const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                          &vtable, &got, nullptr, nullptr);
  ASSERT_NE(object, 0u);
  bool owned = false;
  const guint name = g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr, &owned, nullptr);
  ASSERT_TRUE(run_until(nullptr, [&] { return owned; }, 5000));

  platform::show_toast("Mesa 12 chamando \"garçom\"");
  // on_call raises calls after filling the other fields, so the checks below see a complete
  // notification.
  ASSERT_TRUE(run_until(nullptr, [&] { return got.calls == 1; }, 5000));
  EXPECT_EQ(got.summary, "Olvio");
  EXPECT_EQ(got.body, "Mesa 12 chamando \"garçom\"");
  EXPECT_EQ(got.icon, "");
  EXPECT_TRUE(got.actions.empty());
  EXPECT_TRUE(got.suppress_sound);
  EXPECT_FALSE(got.has_other_hints);

  // The name goes first, then the object that points at got.
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
}

}  // namespace
}  // namespace olvio

// Desktop services over a real D-Bus session bus (the test runs under
// dbus-run-session), with a small notification server of the test's own: call
// notifications, and file saving, whose only feedback is a notification.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "janela/desktop.hpp"
#include "platform/desktop.hpp"

namespace olvio {
namespace {

// What on_call has seen, kept for the whole suite. The text fields hold the latest Notify only,
// while actions, bodies and calls grow and has_other_hints stays set once raised, so an empty
// actions list covers every notification so far.
struct Received {
  std::string app_name, icon, summary, body;
  std::vector<std::string> actions;
  bool suppress_sound = false;
  bool has_other_hints = false;
  int calls = 0;
  std::vector<std::string> bodies;
};

// GDBus checks incoming calls against this description before on_call runs, so a call with another
// signature is refused and on_call can unpack the parameters without checking their types.
constexpr const char* INTROSPECTION = R"XML(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>)XML";

// Runs only while the main context is iterated, which run_until does. The data pointer is the got_
// given at registration.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto& got = *static_cast<Received*>(data);
  if (std::string(method) != "Notify") return;
  const char *app, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter *actions, *hints;
  gint32 timeout;
  // The &s strings point into params and are copied into got below. The two iterators are
  // allocated here and must be freed.
  g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
  got.app_name = app;
  got.icon = icon;
  got.summary = summary;
  got.body = body;
  const char* action;
  while (g_variant_iter_loop(actions, "&s", &action)) got.actions.push_back(action);
  const char* key;
  GVariant* value;
  // g_variant_iter_loop releases the previous value on each turn, so leaving this loop early would
  // leak the current one.
  while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
    if (std::string(key) == "suppress-sound" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
      got.suppress_sound = g_variant_get_boolean(value);
    else
      got.has_other_hints = true;
  }
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
  ++got.calls;
  got.bodies.push_back(got.body);
  // The reply must be a tuple of one unsigned integer, as INTROSPECTION declares. This call also
  // consumes the invocation.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
}

// Iterates the context without blocking, sleeping 1 ms a turn, until done() holds or ms runs out;
// 5000 ms becomes 5,000,000 in the monotonic clock's microseconds. The condition is tested once
// more at the end, so success right at the deadline counts.
bool run_until(GMainContext* context, const std::function<bool()>& done, int ms) {
  const gint64 deadline = g_get_monotonic_time() + ms * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, FALSE), g_usleep(1000);
  return done();
}

// Owns org.freedesktop.Notifications on the session bus for the whole suite.
class DesktopServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves bus_ null, which makes SetUp skip each test.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    // Where saves go: a Downloads folder of the test's own (read once by GLib).
    char tmpl[] = "/tmp/olvio-desktop-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    downloads_ = home_ / "Baixados";
    std::filesystem::create_directories(downloads_);
    std::filesystem::create_directories(home_ / "config");
    std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads_.string() << "\"\n";
    // The default application for PDFs records what it was asked to open.
    std::filesystem::create_directories(home_ / "data" / "applications");
    // In the Exec line the word sh after the script becomes $0 and %u becomes $1, so each opening
    // appends one line to opened.txt.
    std::ofstream(home_ / "data" / "applications" / "olvio-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'echo \"$1\" >> "
        << (home_ / "opened.txt").string() << "' sh %u\nMimeType=application/pdf;\n";
    std::ofstream(home_ / "config" / "mimeapps.list") << "[Default Applications]\napplication/pdf=olvio-recorder.desktop\n";
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    // The system folder still provides the MIME database that types a .pdf file.
    ::setenv("XDG_DATA_DIRS", ((home_ / "data").string() + ":/usr/share").c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);

    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a notification server a call notification fails silently.
    platform::show_toast("ninguém escuta");
    node_ = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a caller that finds the name owned
    // also finds the object.
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable, &got_,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr, &owned_, nullptr);
    // The callback that sets owned_ needs the main context to run, hence the wait here.
    run_until(nullptr, [] { return owned_; }, 5000);
  }
  // No bus means a skip, but a bus on which the name could not be taken is a failure.
  void SetUp() override {
    if (!bus_) GTEST_SKIP() << "no session bus";
    ASSERT_TRUE(owned_);
  }
  // The next notification's body.
  std::string next_notification() {
    // A notification sent just before this call is not counted yet, because on_call waits for
    // run_until to iterate the context. Call this once after each action that notifies, or a later
    // wait would return the earlier body.
    const int before = got_.calls;
    if (!run_until(nullptr, [&] { return got_.calls > before; }, 5000)) return "(nenhuma)";
    return got_.bodies.back();
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static inline GDBusConnection* bus_ = nullptr;
  static inline GDBusNodeInfo* node_ = nullptr;
  static inline bool owned_ = false;
  static inline Received got_;
  static inline std::filesystem::path home_, downloads_;
};

TEST_F(DesktopServices, CallNotificationIsSilentAndPlain) {
  platform::show_toast("Mesa 12 chamando \"garçom\"");
  EXPECT_EQ(next_notification(), "Mesa 12 chamando \"garçom\"");
  EXPECT_EQ(got_.summary, "Olvio");
  EXPECT_EQ(got_.icon, "");
  EXPECT_TRUE(got_.actions.empty());
  EXPECT_TRUE(got_.suppress_sound);
  EXPECT_FALSE(got_.has_other_hints);
}

TEST_F(DesktopServices, SavesIntoDownloadsAndSaysWhere) {
  // The slash, colon and question mark each become an underscore, and the payload decodes to the
  // four UTF-8 bytes of "olá".
  save_download("a/b:c?.txt", "text/plain", "data:text/plain;base64,b2zDoQ==");
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "a_b_c_.txt").string());
  EXPECT_EQ(read(downloads_ / "a_b_c_.txt"), "olá");

  save_download("a/b:c?.txt", "text/plain", "b2zDoQ==");  // no comma: decoded whole
  // The name is already taken by the first save, so the number goes in before the extension.
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "a_b_c_ (2).txt").string());
}

TEST_F(DesktopServices, OnlyAnExactPdfTypeIsOpened) {
  // Saved but not opened, since the type differs in case. Had it been opened, opened.txt would
  // hold a line for conta.pdf and the final comparison would fail.
  save_download("conta.pdf", "Application/PDF", "data:application/pdf;base64,JVBERg==");
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "conta.pdf").string());
  save_download("conta.pdf", "application/pdf", "data:application/pdf;base64,JVBERg==");
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "conta (2).pdf").string());
  // The recorder is a separate process, so its file appears some time after the save's
  // notification.
  run_until(nullptr, [] { return std::filesystem::exists(home_ / "opened.txt"); }, 5000);
  // GIO hands a local file to the application as a path.
  EXPECT_EQ(read(home_ / "opened.txt"), (downloads_ / "conta (2).pdf").string() + "\n");
}

TEST_F(DesktopServices, RefusedPayloadsSaveNothing) {
  // Earlier tests leave files here, so entries are compared by count, which also reveals a stray
  // file under any name.
  const auto before = std::distance(std::filesystem::directory_iterator(downloads_), {});
  // In turn: missing padding, a space inside the data, and characters outside the Base64 alphabet.
  for (const char* data : {"data:text/plain;base64,b2zDoQ", "data:,b2z DoQ==", "data:,%%%%"}) {
    save_download("x.txt", "text/plain", data);
    EXPECT_EQ(next_notification(), "Não foi possível salvar o arquivo.") << data;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads_), {}), before);
}

}  // namespace
}  // namespace olvio

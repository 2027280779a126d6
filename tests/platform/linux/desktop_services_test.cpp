// Desktop services over a real D-Bus session bus (the test runs under
// dbus-run-session), with a small notification server of the test's own: call
// notifications, and file saving, whose only feedback is a notification.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "janela/desktop.hpp"
#include "platform/desktop.hpp"
#include "support/files.hpp"

namespace olvio {
namespace {

struct Received {
  std::string app_name, icon, summary, body;
  std::vector<std::string> actions;
  bool suppress_sound = false;
  bool has_other_hints = false;
  int calls = 0;
  std::vector<std::string> bodies;
};

constexpr const char* OTHER_TYPES = "application/x-olvio-outro;application/x-desktop;text/html;application/x-java-archive;";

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
  g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
  got.app_name = app;
  got.icon = icon;
  got.summary = summary;
  got.body = body;
  const char* action;
  while (g_variant_iter_loop(actions, "&s", &action)) got.actions.push_back(action);
  const char* key;
  GVariant* value;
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
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
}

bool run_until(GMainContext* context, const std::function<bool()>& done, int ms) {
  const gint64 deadline = g_get_monotonic_time() + ms * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(context, FALSE), g_usleep(1000);
  return done();
}

// Owns org.freedesktop.Notifications on the session bus for the whole suite.
class DesktopServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    // Where saves go: a Downloads folder of the test's own (read once by GLib).
    char tmpl[] = "/tmp/olvio-desktop-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    downloads_ = home_ / "Baixados";
    std::filesystem::create_directories(downloads_);
    std::filesystem::create_directories(home_ / "config");
    std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads_.string() << "\"\n";
    // The default application for PDFs records what it was asked to open; so does
    // the one for every other type a saved file may look like, which must never run.
    std::filesystem::create_directories(home_ / "data" / "applications");
    const auto recorder = [](const char* file, const std::filesystem::path& record, const char* types) {
      std::ofstream(home_ / "data" / "applications" / file)
          << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/bin/sh -c 'echo \"$1\" >> "
          << record.string() << "' sh %u\nMimeType=" << types << "\n";
    };
    recorder("olvio-recorder.desktop", home_ / "opened.txt", "application/pdf;");
    recorder("olvio-other.desktop", home_ / "other.txt", OTHER_TYPES);
    std::ofstream(home_ / "config" / "mimeapps.list")
        << "[Default Applications]\napplication/pdf=olvio-recorder.desktop\n"
        << "application/x-olvio-outro=olvio-other.desktop\napplication/x-desktop=olvio-other.desktop\n"
        << "text/html=olvio-other.desktop\napplication/x-java-archive=olvio-other.desktop\n";
    // A type of the test's own claims PDF files by name and by content, so the file
    // system takes a real PDF for something else: only the application registered
    // for "application/pdf" itself may open it.
    std::filesystem::create_directories(home_ / "data" / "mime" / "packages");
    std::ofstream(home_ / "data" / "mime" / "packages" / "olvio-outro.xml")
        << R"XML(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-olvio-outro"><comment>outro</comment>
    <magic priority="90"><match type="string" value="%PDF-" offset="0"/></magic>
    <glob pattern="*.pdf" weight="100"/></mime-type>
</mime-info>
)XML";
    mime_database_ready_ =
        std::system(("update-mime-database " + (home_ / "data" / "mime").string() + " 2>/dev/null").c_str()) == 0;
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
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable, &got_,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr, &owned_, nullptr);
    run_until(nullptr, [] { return owned_; }, 5000);
  }
  void SetUp() override {
    if (!bus_) GTEST_SKIP() << "no session bus";
    ASSERT_TRUE(owned_);
  }
  // A save as the client makes it: through the platform's desktop services.
  static void save_download(const std::string& name, const std::string& mime, const std::string& data) {
    const SaveServices services{[](const std::string& text) { platform::show_toast(text); },
                                platform::open_file_with_default_for_type};
    olvio::save_download(name, mime, data, services);
  }
  // The next notification's body.
  std::string next_notification() {
    const int before = got_.calls;
    if (!run_until(nullptr, [&] { return got_.calls > before; }, 5000)) return "(nenhuma)";
    return got_.bodies.back();
  }
  static std::string read(const std::filesystem::path& p) { return test::read_text(p); }
  static inline GDBusConnection* bus_ = nullptr;
  static inline GDBusNodeInfo* node_ = nullptr;
  static inline bool owned_ = false;
  static inline Received got_;
  static inline std::filesystem::path home_, downloads_;
  static inline bool mime_database_ready_ = false;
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
  save_download("a/b:c?.txt", "text/plain", "data:text/plain;base64,b2zDoQ==");
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "a_b_c_.txt").string());
  EXPECT_EQ(read(downloads_ / "a_b_c_.txt"), "olá");

  save_download("a/b:c?.txt", "text/plain", "b2zDoQ==");  // no comma: decoded whole
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "a_b_c_ (2).txt").string());
}

// The page's word once opened x.desktop or x.jar with their own handlers, and even a
// real PDF went to whatever application the file system's guess of its type named.
TEST_F(DesktopServices, OnlyAPdfIsOpenedAndOnlyByThePdfApplication) {
  ASSERT_TRUE(mime_database_ready_) << "update-mime-database failed";
  const std::string pdf = "data:application/pdf;base64,JVBERi0xLjQKJcOkw7zDtsOfCg==";  // "%PDF-1.4\n%äüöß\n"
  ASSERT_EQ(data_url_bytes(pdf).value().substr(0, 5), "%PDF-");
  const struct {
    const char* name;
    const char* mime;
    std::string data;
  } refused[] = {
      {"conta.pdf", "Application/PDF", pdf},
      {"x.desktop", "application/pdf", pdf},
      {"x.jar", "application/pdf", pdf},
      {"x.html", "application/pdf", pdf},
      {"falsa.pdf", "application/pdf", "data:application/pdf;base64,PGh0bWw+"},  // "<html>"
  };
  for (const auto& save : refused) {
    save_download(save.name, save.mime, save.data);
    EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / save.name).string()) << save.name;
  }
  save_download("conta.pdf", "application/pdf", pdf);
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "conta (2).pdf").string());
  save_download("EXTRATO.PDF", "application/pdf", pdf);
  EXPECT_EQ(next_notification(), "Arquivo salvo em " + (downloads_ / "EXTRATO.PDF").string());

  // GIO hands a local file to the application as a path. Every launch has been
  // started by the time save_download returns, so a second is ample for a stray one.
  const std::string expected = (downloads_ / "conta (2).pdf").string() + "\n" + (downloads_ / "EXTRATO.PDF").string() + "\n";
  run_until(nullptr, [&] { return read(home_ / "opened.txt").size() >= expected.size(); }, 5000);
  g_usleep(1000 * 1000);
  EXPECT_EQ(read(home_ / "opened.txt"), expected);
  EXPECT_FALSE(std::filesystem::exists(home_ / "other.txt")) << read(home_ / "other.txt");
}

TEST_F(DesktopServices, RefusedPayloadsSaveNothing) {
  const auto before = std::distance(std::filesystem::directory_iterator(downloads_), {});
  for (const char* data : {"data:text/plain;base64,b2zDoQ", "data:,b2z DoQ==", "data:,%%%%"}) {
    save_download("x.txt", "text/plain", data);
    EXPECT_EQ(next_notification(), "Não foi possível salvar o arquivo.") << data;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads_), {}), before);
}

}  // namespace
}  // namespace olvio

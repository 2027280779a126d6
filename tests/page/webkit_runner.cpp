// Runs the page tests (cases.js) in WebKitGTK 4.1, then checks the loading
// page wired the way the client wires it, and optionally takes screenshots.
//
//   webkit_runner --www DIR --page INICIO.html --bridge BRIDGE.js
//                 --contact TEXT [--timeout SECONDS] [--screenshots DIR]
//
// Phase 1: serves harness.html and cases.js from DIR, the loading page as
// /inicio.html and the bridge script as /bridge.js under the runner's own
// scheme pagetest://localhost/, opens /harness.html?contact=... and polls
// window.__pageTestReport until the harness has published its report.
// Phase 2: opens pagetest://localhost/inicio.html at top level with the
// production wiring of platform-linux.md: a frozen window.ipc forwarding to
// a script message handler and the bridge script (placeholder -> "true") as
// document-start user scripts for the top frame; the page must post exactly
// {"t":"ready"} then {"t":"loaded"}, and OlvioAndroid.speak must exist.
// Phase 3 (with --screenshots): snapshots of the loading and failure states
// in light and dark.
//
// Prints one line per case ("ok ..." / "not ok ...") and exits 1 on any
// failure or when the whole run takes longer than --timeout (default 30 s).
// Needs an X display: run it under xvfb-run -a.

#include <webkit2/webkit2.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The same name is registered in main as a secure and CORS-enabled scheme; kOrigin has to begin
// with it.
constexpr const char* kScheme = "pagetest";
constexpr const char* kOrigin = "pagetest://localhost/";

// An empty screenshots skips phase 3. The other four texts are required, and parse_options refuses
// a set that lacks one.
struct Options {
    std::string www;
    std::string page;
    std::string bridge;
    std::string contact;
    std::string screenshots;
    unsigned timeout_seconds = 30;
};

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// unique_ptr skips its deleter for a null pointer, so g_error_free is not called when there was no
// error.
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Gives back one reference, so a GObjectPtr may hold only an object whose reference the code owns.
struct GObjectDeleter {
    void operator()(void* p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct Shot {
    std::string script;  // run before the snapshot
    std::string file;    // PNG name inside --screenshots
};

// The state the callbacks share, handed to them as a plain pointer. It lives in main until
// gtk_main has returned, and the callbacks run on the main loop's thread, so it needs no lock.
struct Runner {
    Options options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Counts the harness's cases and the runner's own together, so the runner's numbering goes on
    // where the page's report ended.
    int case_number = 0;
    int failures = 0;
    // Also part of the exit status: a run that never got the report fails even with no failed
    // case.
    bool report_seen = false;
    bool finished = false;
    // The case name fail_and_finish reports under, so a timeout or crash shows how far the run had
    // come.
    std::string phase = "page tests";
    std::vector<std::string> native_posts;
    bool native_loaded = false;
    std::vector<Shot> shots;
    // Index of the shot being taken; it moves on only after that shot's snapshot has been handled.
    std::size_t next_shot = 0;
};


// Builds the text from the returned length, not up to a NUL, so the bytes arrive unchanged. Any
// read failure gives nullopt.
std::optional<std::string> read_file(const std::string& path) {
    char* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
        return std::nullopt;
    }
    std::string text(contents, length);
    g_free(contents);
    return text;
}

// Goes on searching after the inserted text, so a replacement that contains `from` is not replaced
// again. "SPEAK+SPEAK" with "true" becomes "true+SPEAK", the search resumes at 4 and finds the
// second at 5. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// The detail is printed for a failure only. The flush keeps the lines so far even if the process
// is killed later.
void report_case(Runner& r, bool passed, const std::string& name, const std::string& detail = {}) {
    ++r.case_number;
    if (passed) {
        std::printf("ok %d - %s\n", r.case_number, name.c_str());
    } else {
        ++r.failures;
        std::printf("not ok %d - %s%s%s\n", r.case_number, name.c_str(), detail.empty() ? "" : ": ",
                    detail.c_str());
    }
    std::fflush(stdout);
}

// Can be reached from several callbacks, such as the timeout and the last screenshot; the flag
// lets only the first print the summary and quit. gtk_main_quit returns to its caller, so the
// callback that got here still runs to its end.
void finish(Runner& r) {
    if (r.finished) {
        return;
    }
    r.finished = true;
    std::printf("# webkit: %d cases, %d failed\n", r.case_number, r.failures);
    std::fflush(stdout);
    gtk_main_quit();
}

// The case is reported first, so the summary line that finish prints counts it.
void fail_and_finish(Runner& r, const std::string& what) {
    report_case(r, false, r.phase, what);
    finish(r);
}

// ---- the runner's own scheme ------------------------------------------------

void answer(WebKitURISchemeRequest* request, std::string body, const char* content_type) {
    // g_bytes_new copies the body, which is gone when this function returns, while WebKit may read
    // the stream later.
    auto* bytes = g_bytes_new(body.data(), body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    // The stream keeps its own reference to the bytes.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Fails the load itself instead of sending an HTTP error status. When the page itself is what was
// asked for, this arrives as load-failed.
void answer_error(WebKitURISchemeRequest* request, const std::string& text) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    struct Route {
        const char* path;
        std::string file;
        const char* type;
    };
    // The path comes without the query, so /harness.html?contact=... matches the first entry.
    // Files are read anew for each request, and both phases get the loading page from the same
    // entry.
    const Route routes[] = {
        {"/harness.html", r.options.www + "/harness.html", "text/html; charset=utf-8"},
        {"/cases.js", r.options.www + "/cases.js", "text/javascript; charset=utf-8"},
        {"/inicio.html", r.options.page, "text/html; charset=utf-8"},
        {"/bridge.js", r.options.bridge, "text/javascript; charset=utf-8"},
    };
    if (path == "/report") {  // the harness also POSTs its report; polling reads it
        answer(request, {}, "text/plain");
        return;
    }
    for (const auto& route : routes) {
        if (path == route.path) {
            if (auto text = read_file(route.file)) {
                answer(request, std::move(*text), route.type);
            } else {
                answer_error(request, "cannot read " + route.file);
            }
            return;
        }
    }
    answer_error(request, "no such path: " + path);
}

// ---- web view plumbing --------------------------------------------------------

void on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    fail_and_finish(r, std::string("load failed: ") + uri + ": " + (error ? error->message : "?"));
}

// Without this a dead web process would only be noticed when the timeout fires, since a failed
// evaluation in phase 1 just leads to another poll.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    fail_and_finish(r, reason == WEBKIT_WEB_PROCESS_CRASHED ? "web process crashed"
                                                            : "web process exceeded its memory limit");
}

// The content manager can be set only while the view is being constructed, hence g_object_new with
// the property. The new view has a floating reference, which the window takes over in show_view.
WebKitWebView* make_view(Runner& r, WebKitUserContentManager* content) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed_cb), &r);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &r);
    return view;
}

// A GtkWindow holds a single child, so the previous phase's view is destroyed before the new one
// is added. From then on evaluate and the snapshots work on the new view.
void show_view(Runner& r, WebKitWebView* view) {
    if (r.view) {
        gtk_widget_destroy(GTK_WIDGET(r.view));
    }
    r.view = view;
    gtk_container_add(GTK_CONTAINER(r.window), GTK_WIDGET(view));
    gtk_widget_show_all(r.window);
}

using EvalDone = void (*)(Runner&, std::optional<std::string> value, const std::string& error);

// Carries the runner and the continuation through WebKit's single user pointer: evaluate allocates
// it, on_eval_finished frees it. `done` is a plain function pointer, so a lambda given here cannot
// capture and must reach its state through the Runner.
struct EvalCall {
    Runner* runner;
    EvalDone done;
};

// Calls `done` exactly once with one of three outcomes: an error text when the script threw or
// could not run, nullopt with an empty error for undefined or null, or the value as text, so the
// number 42 arrives as "42".
void on_eval_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Taken over at once, so both ways out of the function free it.
    std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
    GError* raw = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    GErrorPtr error(raw);
    if (!value) {
        call->done(*call->runner, std::nullopt, error ? error->message : "no value");
        return;
    }
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
        GString_ s(jsc_value_to_string(value));
        text = s.get();
    } else if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
        GString_ s(jsc_value_to_string(value));
        text = s.get();
    }
    g_object_unref(value);
    call->done(*call->runner, text, {});
}

// Returns before the script has run; the result reaches `done` later from the main loop. What
// depends on the script must therefore go into `done`, not after this call.
void evaluate(Runner& r, const std::string& script, EvalDone done) {
    webkit_web_view_evaluate_javascript(r.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_eval_finished, new EvalCall{&r, done});
}

// ---- phase 3: screenshots ---------------------------------------------------------

void take_next_shot(Runner& r);

// Reports the shot as a case of its own and goes on to the next either way, so one failed picture
// does not cost the others.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    GError* raw = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw);
    GErrorPtr error(raw);
    // A reference into the list, valid because nothing changes shots while pictures are being
    // taken.
    const Shot& shot = r.shots[r.next_shot];
    std::string path = r.options.screenshots + "/" + shot.file;
    if (!surface) {
        report_case(r, false, "screenshot " + shot.file, error ? error->message : "no surface");
    } else {
        cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
        cairo_surface_destroy(surface);
        report_case(r, status == CAIRO_STATUS_SUCCESS, "screenshot " + path,
                    status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status));
    }
    ++r.next_shot;
    take_next_shot(r);
}

gboolean snapshot_later(gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    webkit_web_view_get_snapshot(r.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, &r);
    return G_SOURCE_REMOVE;
}

// One round of the cycle: run the shot's script, wait 250 ms, take the snapshot, and on_snapshot
// advances next_shot and comes back here. Past the last shot the run ends.
void take_next_shot(Runner& r) {
    if (r.next_shot >= r.shots.size()) {
        finish(r);
        return;
    }
    // The added empty text becomes the script's value, so whatever the page function returns is
    // not passed back. A script that throws is reported as a failure, but the picture is still
    // taken.
    evaluate(r, r.shots[r.next_shot].script + ";\"\"", [](Runner& r, std::optional<std::string>, const std::string& error) {
        if (!error.empty()) {
            report_case(r, false, "screenshot script", error);
        }
        // Let the style change paint; the bell keeps swinging meanwhile.
        g_timeout_add(250, snapshot_later, &r);
    });
}

void start_screenshots(Runner& r) {
    if (r.options.screenshots.empty()) {
        finish(r);
        return;
    }
    g_mkdir_with_parents(r.options.screenshots.c_str(), 0755);
    r.phase = "screenshots";
    // The doubled backslashes leave \n as an escape inside the JavaScript string; a real line
    // break there would be a syntax error.
    const std::string fail_call =
        "__olvioFail(\"Nenhum servidor encontrado na rede.\\nProcurado: 192.168.0.3, 192.168.0.101–254, "
        "servidor.local, nuvem Olvio, 192.168.0.1–100.\", \"192.168.0.3\", \"1.0.11\", true)";
    // The order matters, because the scripts act on one page and their effects add up. The dark
    // theme set for the second picture still holds for fail-dark.png, and the banner shown for the
    // fifth is still there when the sixth turns dark.
    r.shots = {
        {"__olvioStep(\"Procurando em 192.168.0.3…\")", "loading-light.png"},
        {"__olvioTheme(true)", "loading-dark.png"},
        {fail_call, "fail-dark.png"},
        {"__olvioTheme(false)", "fail-light.png"},
        {"__olvioUpdate(\"1.0.12\", true)", "fail-light-banner.png"},
        {"__olvioTheme(true)", "fail-dark-banner.png"},
    };
    r.next_shot = 0;
    take_next_shot(r);
}

// ---- phase 2: the page wired as the client wires it ----------------------------------

void on_native_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    // Borrowed from the result, so it is not released here.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    GString_ text(jsc_value_to_string(value));
    // A post that is not a text gets a mark, so it cannot equal an expected message: the number 5
    // is kept as "(not a text) 5".
    r.native_posts.emplace_back(jsc_value_is_string(value) ? text.get() : std::string("(not a text) ") + text.get());
}

// Comparing the whole list checks order and count as well as content: a repeated "loaded" or the
// two swapped both fail. The second check and the screenshots follow even then.
gboolean check_native_posts(gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    const std::vector<std::string> expected = {R"({"t":"ready"})", R"({"t":"loaded"})"};
    std::string got;
    for (const auto& post : r.native_posts) {
        got += (got.empty() ? "" : ", ") + post;
    }
    report_case(r, r.native_posts == expected,
                "webkit wiring: top-level loading page with user scripts posts ready then loaded, once each",
                "got [" + got + "]");
    // Joins three facts into one text, so a single comparison covers them. If OlvioAndroid is
    // missing the expression throws, and the error text becomes the detail of the failed case. The
    // secure context depends on main registering the scheme as secure.
    evaluate(r, "typeof OlvioAndroid.speak + ' ' + document.characterSet + ' ' + window.isSecureContext",
             [](Runner& r, std::optional<std::string> value, const std::string& error) {
                 std::string v = value.value_or(error);
                 report_case(r, v == "function UTF-8 true",
                             "webkit wiring: speak present (placeholder true), UTF-8, secure context", v);
                 start_screenshots(r);
             });
    return G_SOURCE_REMOVE;
}

void on_native_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    // The flag lets only the first finished load start the check, so the posts are not judged
    // twice.
    if (event == WEBKIT_LOAD_FINISHED && !r.native_loaded) {
        r.native_loaded = true;
        g_timeout_add(400, check_native_posts, &r);  // room for a wrong second post to show up
    }
}

// Builds a fresh content manager and view, so nothing from the harness page's window carries over.
// The scripts and signal handlers are in place before the load starts, otherwise early posts could
// be missed.
void start_native(Runner& r) {
    r.phase = "webkit wiring";
    auto bridge = read_file(r.options.bridge);
    if (!bridge) {
        fail_and_finish(r, "cannot read " + r.options.bridge);
        return;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can come in unheard. The name
    // after the colons, the registered name and messageHandlers.ipc in the script below must
    // agree.
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_native_message), &r);
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
    // defineProperty makes window.ipc read-only and the freeze does the same for postMessage, so a
    // page script cannot swap either.
    const char* ipc =
        "Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: "
        "s => window.webkit.messageHandlers.ipc.postMessage(s) }) });";
    std::string speak_true = replace_all(*bridge, "SPEAK", "true");
    // Scripts for the same moment run in the order they were added, so window.ipc exists before
    // the bridge script runs.
    for (const char* source : {ipc, speak_true.c_str()}) {
        WebKitUserScript* script =
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        // The manager holds its own reference to the script.
        webkit_user_script_unref(script);
    }
    WebKitWebView* view = make_view(r, content);
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_native_load_changed), &r);
    show_view(r, view);
    webkit_web_view_load_uri(view, (std::string(kOrigin) + "inicio.html").c_str());
}

// ---- phase 1: the shared cases -----------------------------------------------------

gboolean poll_report(gpointer data);

// Receives the result of one poll. An error or an empty text means the report is not there yet, so
// it asks again in 100 ms; there is no limit on the tries here, on_timeout sets it.
void on_report(Runner& r, std::optional<std::string> value, const std::string& error) {
    // A result may still arrive after the run has ended, and must not start phase 2 then.
    if (r.finished || r.report_seen) {
        return;
    }
    if (!error.empty() || !value || value->empty()) {
        g_timeout_add(100, poll_report, &r);
        return;
    }
    r.report_seen = true;
    bool done = false;
    std::size_t start = 0;
    // Splits at line breaks and also takes a last line without one. For "ok a\nnot ok b", 13
    // characters long, the first line ends at 4 and the second starts at 5; no break follows, so
    // end is 13, start becomes 14 and the loop stops.
    while (start < value->size()) {
        std::size_t end = value->find('\n', start);
        if (end == std::string::npos) {
            end = value->size();
        }
        std::string line = value->substr(start, end - start);
        start = end + 1;
        // Counted here and not through report_case, because the harness has already worded the
        // line and it is printed as it stands.
        if (line.starts_with("ok ")) {
            ++r.case_number;
        } else if (line.starts_with("not ok")) {
            ++r.case_number;
            ++r.failures;
        } else if (line.starts_with("# done:")) {
            done = true;
        }
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
    // Without the summary line the report may be cut short, so passing lines alone are not enough.
    if (!done) {
        report_case(r, false, "page tests", "the report has no summary line");
    }
    start_native(r);
}

// Runs once per timer. The next poll is set up only by on_report, so two evaluations never
// overlap.
gboolean poll_report(gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    if (!r.finished) {
        evaluate(r, "window.__pageTestReport || ''", on_report);
    }
    return G_SOURCE_REMOVE;
}

// Loads the harness in a view with no user scripts or message handler, then starts the polling.
void start_cases(Runner& r) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitWebView* view = make_view(r, content);
    g_object_unref(content);
    show_view(r, view);
    // Escaped so that a character such as & or # cannot end the parameter early: "a&b" is sent as
    // "a%26b". FALSE also encodes letters beyond ASCII, so "é" becomes "%C3%A9".
    GString_ contact(g_uri_escape_string(r.options.contact.c_str(), nullptr, FALSE));
    std::string address = std::string(kOrigin) + "harness.html?contact=" + contact.get();
    webkit_web_view_load_uri(view, address.c_str());
    g_timeout_add(200, poll_report, &r);
}

// Bounds all phases together, since main starts this timer once. It is also what ends the polling
// when no report ever comes.
gboolean on_timeout(gpointer data) {
    auto& r = *static_cast<Runner*>(data);
    fail_and_finish(r, "timed out after " + std::to_string(r.options.timeout_seconds) + " s");
    return G_SOURCE_REMOVE;
}

// Gives nullopt for an unknown option, an option without its value or a missing required one; main
// then prints the usage and exits with 2.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Steps i past the value, so the loop does not read it as an option. It is called only
        // once the name has matched. With "--www" as the last argument it returns null, no branch
        // applies and the else refuses the command line.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--www" && (v = value())) {
            o.www = v;
        } else if (arg == "--page" && (v = value())) {
            o.page = v;
        } else if (arg == "--bridge" && (v = value())) {
            o.bridge = v;
        } else if (arg == "--contact" && (v = value())) {
            o.contact = v;
        } else if (arg == "--screenshots" && (v = value())) {
            o.screenshots = v;
        } else if (arg == "--timeout" && (v = value())) {
            // Text that does not start with a number gives 0, which the check after the loop
            // refuses.
            o.timeout_seconds = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else {
            return std::nullopt;
        }
    }
    if (o.www.empty() || o.page.empty() || o.bridge.empty() || o.contact.empty() || o.timeout_seconds == 0) {
        return std::nullopt;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s --www DIR --page INICIO.html --bridge BRIDGE.js --contact TEXT "
                     "[--timeout SECONDS] [--screenshots DIR]\n",
                     argv[0]);
        return 2;
    }
    // Unlike gtk_init, this returns false without a display instead of ending the process, so the
    // runner can say what is wrong.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "not ok - no display (run under xvfb-run -a)\n");
        return 1;
    }

    Runner runner;
    runner.options = *options;

    WebKitWebContext* context = webkit_web_context_get_default();
    // Registered before the first view loads anything. The last argument is null because the
    // runner belongs to main and WebKit must not free it.
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, &runner, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    runner.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(runner.window), 1280, 820);
    gtk_window_set_title(GTK_WINDOW(runner.window), "Olvio page tests");

    // Set before the first load so that it covers the whole run, though it can fire only once
    // gtk_main is running.
    g_timeout_add_seconds(runner.options.timeout_seconds, on_timeout, &runner);
    start_cases(runner);
    gtk_main();

    // report_seen is needed too, so a run that ended before the page's cases were read cannot
    // pass.
    return runner.failures == 0 && runner.report_seen ? 0 : 1;
}

#include "shell/shell.hpp"

#include "runtime/environment.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/internal.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnowick::shell {

namespace {

using detail::Window;

// The configuration the window is built from: pure data, made on the context thread.
struct AppContext {
    std::string title;
    std::string start_uri;
    std::size_t asset_count = 0;
};

constexpr std::size_t context_stack_bytes = 8388608;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(101);
}

struct ContextJob {
    AppContext context;
    std::string error;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    job->context.title = std::string(product_name);
#ifdef TARNOWICK_DEV_SERVER
    job->context.start_uri = std::string(dev_origin) + "/";
#else
    job->context.start_uri = std::string(start_page);
    if (!find_asset("index.html")) job->error = "index.html is not embedded";
#endif
    job->context.asset_count = assets().size();
    return nullptr;
}

AppContext create_context_on_own_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, context_stack_bytes) != 0)
        fatal("unable to create thread with 8MiB stack");
    ContextJob job;
    pthread_t thread;
    if (pthread_create(&thread, &attr, &build_context, &job) != 0) fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "create-context");
    pthread_join(thread, nullptr);
    if (!job.error.empty()) fatal("creating the application context failed: " + job.error);
    return std::move(job.context);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// ---- the app scheme ------------------------------------------------------------------

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) return finish_not_found(request, uri);
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    const Asset* asset = host == "localhost" ? find_asset(asset_path_for(path)) : nullptr;
    if (!asset) return finish_not_found(request, uri);
    auto bytes = decompress(*asset);
    if (!bytes.ok()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(bytes).value());
    GBytes* gbytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    std::string type(mime_type(asset->path));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

// ---- calls from the page --------------------------------------------------------------

void reject(Window& win, std::uint64_t id, std::string text) {
    win.delivery->reply(id, bridge::Outcome{false, std::move(text)});
}

// A header line of the message: the text up to the next '\n' from pos, or nullopt.
std::optional<std::string_view> header_line(std::string_view message, std::size_t& pos) {
    auto end = message.find('\n', pos);
    if (end == std::string_view::npos) return std::nullopt;
    auto line = message.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

std::optional<std::uint64_t> call_id(std::string_view line) {
    std::uint64_t id = 0;
    for (char c : line) {
        if (c < '0' || c > '9' || id > (UINT64_MAX - 9) / 10) return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& win = *static_cast<Window*>(data);
    // Only pages of ours may call: the main frame never leaves the app origin, and this
    // holds even if a foreign document were ever shown.
    if (win.closing || !detail::is_app_uri(webkit_web_view_get_uri(win.view))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    if (!raw) return;
    // "id\nname\ntab\nargs" (name as JSON, tab as JSON or empty). The buffer goes to the
    // bridge as it is: only the header is read here; the arguments are parsed on a worker,
    // and wiped there when they carry a secret. The copies WebKit keeps of the message
    // (the page's string, its counterpart in this process) are beyond our reach.
    auto text = bridge::ArgsText::adopt(raw, std::strlen(raw), g_free);
    std::string_view message = text.view();
    std::size_t pos = 0;
    auto id_line = header_line(message, pos);
    auto name_line = header_line(message, pos);
    auto tab_line = header_line(message, pos);
    if (!id_line || !name_line || !tab_line) return;
    auto id = call_id(*id_line);
    if (!id) return;
    auto name_json = nlohmann::json::parse(*name_line, nullptr, false);
    if (!name_json.is_string()) return reject(win, *id, "the command name must be a string");
    std::string name = name_json.get<std::string>();
    bridge::Header header;
    if (!tab_line->empty()) {
        auto tab_json = nlohmann::json::parse(*tab_line, nullptr, false);
        if (!tab_json.is_string()) return reject(win, *id, "the tab of a call must be a string");
        header.tab = tab_json.get<std::string>();
    }
    text.drop_prefix(pos);

    if (detail::is_plugin_command(name)) return detail::run_plugin(win, *id, name, std::string(text.view()));
    auto delivery = win.delivery;
    bool accepted = win.table->dispatch(name, std::move(header), std::move(text),
                                        [delivery, id = *id](bridge::Outcome outcome) { delivery->reply(id, outcome); });
    if (!accepted) reject(win, *id, bridge::CommandTable::not_found(name));
}

// ---- navigation, new windows, menus, permissions ------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& win = *static_cast<Window*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // A link meant for a new window goes to the default browser; no second view.
        detail::open_in_browser(win, uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (!detail::is_app_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto& win = *static_cast<Window*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    detail::open_in_browser(win, uri ? uri : "");
    return nullptr;
}

bool is_edit_action(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        default:
            return false;
    }
}

// Back, Reload and Inspect would drop every terminal: only the edit items stay.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        if (webkit_context_menu_item_is_separator(item) ||
            !is_edit_action(webkit_context_menu_item_get_stock_action(item)))
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: show nothing
}

// The terminal's paste reads the clipboard; nothing else is ever granted.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && detail::is_app_uri(webkit_web_view_get_uri(view)))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// ---- files dragged in from outside -----------------------------------------------------

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Only drags from other programs that carry files: in-page dragging (the session tree)
// also runs through GTK on this widget and must reach WebKit untouched.
bool is_external_file_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context)) return false;
    for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next)
        if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom()) return true;
    return false;
}

void emit_shell_event(Window& win, const char* name, const nlohmann::json& payload) {
    win.delivery->deliver(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& win = *static_cast<Window*>(data);
    if (!is_external_file_drag(context)) return FALSE;
    if (win.drag_leave_source) {
        g_source_remove(win.drag_leave_source);
        win.drag_leave_source = 0;
    }
    win.dragging = true;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    emit_shell_event(win, "shell:drag-over", {{"x", x}, {"y", y}});
    return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    auto& win = *static_cast<Window*>(data);
    if (!win.dragging || !is_external_file_drag(context)) return;
    g_signal_stop_emission_by_name(win.view, "drag-leave");
    // GTK sends a leave right before every drop; only a leave that no drop follows is one.
    if (win.drag_leave_source) g_source_remove(win.drag_leave_source);
    win.drag_leave_source = g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
            auto& w = *static_cast<Window*>(p);
            w.drag_leave_source = 0;
            if (!w.dragging) return G_SOURCE_REMOVE;
            w.dragging = false;
            emit_shell_event(w, "shell:drag-leave", nullptr);
            return G_SOURCE_REMOVE;
        },
        &win);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto& win = *static_cast<Window*>(data);
    if (!is_external_file_drag(context)) return FALSE;
    if (win.drag_leave_source) {
        g_source_remove(win.drag_leave_source);
        win.drag_leave_source = 0;
    }
    win.dragging = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto& win = *static_cast<Window*>(data);
    if (!win.dragging || !is_external_file_drag(context)) return;
    g_signal_stop_emission_by_name(win.view, "drag-data-received");
    win.dragging = false;
    nlohmann::json paths = nlohmann::json::array();
    gchar** uris = gtk_selection_data_get_uris(selection);
    for (gchar** u = uris; u && *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (!path) continue;  // not a local file
        // A dropped file was chosen by the user as much as a picked one: it may be read.
        win.scope->grant(path, Access::read);
        paths.push_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    gtk_drag_finish(context, TRUE, FALSE, time);
    emit_shell_event(win, "shell:drag-drop", {{"paths", paths}, {"x", x}, {"y", y}});
}

// ---- closing ---------------------------------------------------------------------------

// WebKit's helper processes that are still children of ours.
int count_webkit_children() {
    int count = 0;
    pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string stat_path = std::string("/proc/") + entry->d_name + "/stat";
        FILE* f = std::fopen(stat_path.c_str(), "r");
        if (!f) continue;
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        // "pid (comm) state ppid ..."; comm may hold blanks, so read from the last ')'.
        char* open = std::strchr(buf, '(');
        char* close = std::strrchr(buf, ')');
        if (!open || !close || close < open) continue;
        std::string comm(open + 1, close);
        int ppid = 0;
        char state = 0;
        if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == self && state != 'Z' && comm.rfind("WebKit", 0) == 0) ++count;
    }
    closedir(proc);
    return count;
}

// No code of the program runs on the way out, but WebKit writes local storage from its
// own processes: the view and context go first and their processes get a moment to
// finish, or the settings written just before closing would be lost.
[[noreturn]] void shut_down(Window& win) {
    win.closing = true;
    win.delivery->attach(nullptr);
    gtk_widget_hide(win.window);
    gtk_widget_destroy(win.window);
    win.view = nullptr;
    g_object_unref(win.context);
    win.context = nullptr;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (count_webkit_children() == 0) break;
        g_usleep(10000);
    }
    std::fflush(nullptr);
    _exit(0);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    shut_down(*static_cast<Window*>(data));
}

void on_view_close(WebKitWebView*, gpointer data) { shut_down(*static_cast<Window*>(data)); }

// ---- automation ------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(product_name).c_str());
    webkit_application_info_set_version(info, 0, 2, 5);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void add_user_script(WebKitUserContentManager* manager, std::string_view source) {
    static const gchar* const allow[] = {"tarnowick://localhost/*",
#ifdef TARNOWICK_DEV_SERVER
                                         "http://localhost:1420/*",
#endif
                                         nullptr};
    std::string text(source);
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// A DRM render node is how a GPU's driver shows itself to user space; without one, GL is
// software only.
bool has_gpu_render_node() {
    bool found = false;
    if (DIR* dri = opendir("/dev/dri")) {
        while (const dirent* entry = readdir(dri)) {
            if (std::strncmp(entry->d_name, "renderD", 7) == 0) found = true;
        }
        closedir(dri);
    }
    return found;
}

void open_window(Window& win, const AppContext& ctx) {
    std::string prgname(identifier);
    g_set_prgname(prgname.c_str());
    g_set_application_name(ctx.title.c_str());
    if (!gtk_init_check(nullptr, nullptr)) fatal("running the application failed: cannot open the display");

    gchar* data_dir = g_build_filename(g_get_user_data_dir(), prgname.c_str(), "webkit", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), prgname.c_str(), "webkit", nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                      "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    win.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(win.context, std::string(app_scheme).c_str(), on_scheme_request, &win,
                                           nullptr);
    // A secure origin: the clipboard API is only there for secure contexts.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(win.context),
                                                          std::string(app_scheme).c_str());
    if (win.automation) {
        webkit_web_context_set_automation_allowed(win.context, TRUE);
        g_signal_connect(win.context, "automation-started", G_CALLBACK(on_automation_started), &win);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "tarnowick");
    g_signal_connect(content, "script-message-received::tarnowick", G_CALLBACK(on_script_message), &win);
    add_user_script(content, detail::bridge_script);
#if TARNOWICK_AUTOMATION
    add_user_script(content, detail::automation_script);
#endif

    // Without a GPU, compositing runs on Mesa's software rasteriser: the layers' tiles,
    // textures and LLVM-compiled shaders doubled the web process for a page of text, slowed
    // the first screen and the terminal. There the page is painted without compositing, and
    // the blur of backdrop-filter, which needs it, is not drawn.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "javascript-can-access-clipboard", TRUE, "enable-back-forward-navigation-gestures", FALSE,
        "hardware-acceleration-policy",
        has_gpu_render_node() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
#ifdef TARNOWICK_DEV_SERVER
        "enable-developer-extras", TRUE,
#else
        "enable-developer-extras", FALSE,
#endif
        nullptr);
    // The engine's collections in idle time between frames are young ones only. Under
    // steady output (a log followed, a build) they came so often that the collector's own,
    // which would have been full, never ran: the page process grew by 2.6 MB/s, to 700 MiB
    // in three minutes, with under 20 MB of its heap alive. Without them it stays flat.
    if (WebKitFeature* idle_collections = detail::find_feature(detail::idle_collections_feature)) {
        webkit_settings_set_feature_enabled(settings, idle_collections, FALSE);
        webkit_feature_unref(idle_collections);
    }

    win.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", win.context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            win.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    g_signal_connect(win.view, "decide-policy", G_CALLBACK(on_decide_policy), &win);
    g_signal_connect(win.view, "create", G_CALLBACK(on_create), &win);
    g_signal_connect(win.view, "context-menu", G_CALLBACK(on_context_menu), &win);
    g_signal_connect(win.view, "permission-request", G_CALLBACK(on_permission_request), &win);
    g_signal_connect(win.view, "close", G_CALLBACK(on_view_close), &win);
    g_signal_connect(win.view, "drag-motion", G_CALLBACK(on_drag_motion), &win);
    g_signal_connect(win.view, "drag-leave", G_CALLBACK(on_drag_leave), &win);
    g_signal_connect(win.view, "drag-drop", G_CALLBACK(on_drag_drop), &win);
    g_signal_connect(win.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &win);

    win.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(win.window, std::string(window_label).c_str());
    gtk_window_set_title(GTK_WINDOW(win.window), ctx.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win.window), window_width, window_height);
    // GTK clamps its own allocation to this, even without a window manager.
    gtk_widget_set_size_request(win.window, window_min_width, window_min_height);
    gtk_window_set_resizable(GTK_WINDOW(win.window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(win.window), TRUE);
    gtk_container_add(GTK_CONTAINER(win.window), GTK_WIDGET(win.view));
    g_signal_connect(win.window, "delete-event", G_CALLBACK(on_delete_event), &win);

    win.delivery->attach(win.view);
    webkit_web_view_load_uri(win.view, ctx.start_uri.c_str());
    gtk_widget_show_all(win.window);
    gtk_widget_grab_focus(GTK_WIDGET(win.view));
}

}  // namespace

namespace detail {

bool is_app_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    std::string origin(app_origin);
    if (u == origin || starts_with(u, origin + "/")) return true;
#ifdef TARNOWICK_DEV_SERVER
    std::string dev(dev_origin);
    if (u == dev || starts_with(u, dev + "/")) return true;
#endif
    return false;
}

WebKitFeature* find_feature(std::string_view identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    WebKitFeature* found = nullptr;
    for (gsize i = 0; i < webkit_feature_list_get_length(features) && !found; ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const char* id = webkit_feature_get_identifier(feature);
        if (id && identifier == id) found = webkit_feature_ref(feature);
    }
    webkit_feature_list_unref(features);
    return found;
}

void open_in_browser(Window& win, const std::string& url) {
    (void)win;
    GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return;
    std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    bool has_host = g_uri_get_host(parsed) && *g_uri_get_host(parsed);
    g_uri_unref(parsed);
    if ((scheme != "http" && scheme != "https") || !has_host) return;
    if (record_opened_url(url)) return;
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const std::string& name : runtime::engine_variables()) g_app_launch_context_unsetenv(context, name.c_str());
    g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, nullptr, nullptr);
    g_object_unref(context);
}

}  // namespace detail

void tune_page_engine() {
    // While collections come often, as in a terminal flood, JavaScriptCore widens the room
    // for allocation between two of them up to eight times its least (32 MiB), and most of
    // 256 MiB is garbage by the next one: the page process grew by over 300 MiB in a flood.
    // With at most twice, it grows by 150-200 MiB, and a flood takes no more CPU time.
    runtime::set_for_engine("JSC_maxEdenSizeForRateLimitingMultiplier", "2");
    // It also sizes that room by the machine's memory: with 24 GiB its heap reached 300 MB
    // in a flood before a full collection, and the page process grew by 210-260 MiB. Sized
    // as for at most 2 GiB, it grows by 130-170 MiB, at the same speed.
    constexpr long long most_ram = 2LL << 30;
    const long long pages = ::sysconf(_SC_PHYS_PAGES);
    const long long page_size = ::sysconf(_SC_PAGE_SIZE);
    const long long ram = pages > 0 && page_size > 0 ? std::min(pages * page_size, most_ram) : most_ram;
    runtime::set_for_engine("JSC_forceRAMSize", std::to_string(ram).c_str());
}

void run(bridge::CommandTable& table, std::shared_ptr<Delivery> delivery) {
    // Lives until the process ends; nothing is torn down on the way out.
    auto* win = new Window();
    win->delivery = std::move(delivery);
    win->table = &table;
    win->automation = detail::automation_requested();
    detail::register_test_commands(table, bridge::AppHandle(win->delivery));

    AppContext ctx = create_context_on_own_thread();
    open_window(*win, ctx);
    gtk_main();
    // gtk_main only returns if something quit the loop without closing the window.
    fatal("running the application failed: the event loop stopped");
}

}  // namespace tarnowick::shell

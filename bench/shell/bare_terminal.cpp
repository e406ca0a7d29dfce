// The ceiling of the terminal benchmark: xterm.js alone in a bare WebKitGTK view of the
// same size, writing output that the page makes itself, so no bridge, no SSH and no
// decoding are involved. The page (bare_terminal.html) reports through its title; this
// prints "start" when its clock starts and then that report as one JSON line.
//
// usage: shell_bare_terminal_bench <page.html> <MiB> [<cols>x<rows>] [--steady <secs>] [--no-compositing]
// With a size, the widget takes that many columns and rows instead of filling the window:
// lines that wrap in a narrower terminal cost it a second row each. --steady: after the
// stream, steady output for that long (it prints "steady" when that starts), as in the
// memory phase of the terminal benchmark. --no-compositing paints the page as the app does
// where there is no GPU.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::string_view result_prefix = "result:";
// The page stops itself after 120 s of flood; this is the last resort, after any steady phase.
constexpr guint give_up_seconds = 180;

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    // "start": the clock has started; the bench reads the page process's CPU time from here.
    // "steady": the steady output after the stream has started.
    if (title && (std::strcmp(title, "start") == 0 || std::strcmp(title, "steady") == 0)) {
        std::printf("%s\n", title);
        std::fflush(stdout);
        return;
    }
    if (!title || std::strncmp(title, result_prefix.data(), result_prefix.size()) != 0) return;
    std::printf("%s\n", title + result_prefix.size());
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned cols = 0, rows = 0, steady_secs = 0;
    bool compositing = true;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--steady") == 0 && i + 1 < argc) {
            usage = std::sscanf(argv[++i], "%u", &steady_secs) != 1 || steady_secs == 0 || steady_secs > 86400;
        } else if (std::strcmp(argv[i], "--no-compositing") == 0) {
            compositing = false;
        } else {
            usage = i != 3 || std::sscanf(argv[i], "%ux%u", &cols, &rows) != 2 || cols == 0 || rows == 0 || cols > 1000 ||
                    rows > 1000;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s <page.html> <MiB> [<cols>x<rows>] [--steady <secs>] [--no-compositing]\n", argv[0]);
        return 2;
    }
    gtk_init(nullptr, nullptr);
    char* uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (!uri) {
        std::fprintf(stderr, "bare terminal: %s is not an absolute path\n", argv[1]);
        return 2;
    }
    std::string page = std::string(uri) + "?mib=" + argv[2];
    if (cols != 0) page += "&cols=" + std::to_string(cols) + "&rows=" + std::to_string(rows);
    if (steady_secs != 0) page += "&steady=" + std::to_string(steady_secs);
    g_free(uri);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(view), TRUE);
    if (!compositing) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    static guint give_up = give_up_seconds + steady_secs;
    g_timeout_add_seconds(give_up, [](gpointer) -> gboolean {
        std::fprintf(stderr, "bare terminal: no result in %u s\n", give_up);
        std::exit(1);
    }, nullptr);
    webkit_web_view_load_uri(view, page.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}

// The peer of the shell benchmark: a bare WebKitWebView that receives the same event
// payloads through webkit_web_view_evaluate_javascript alone (one call per event, a
// bounded number in flight) and answers trivial round trips. Prints one JSON line.
//
// usage: shell_bare_view_bench <events> <payload bytes> <round trips>
//        shell_bare_view_bench --blank   (a blank page until stopped: the start-up bench's peer)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Bench {
    WebKitWebView* view = nullptr;
    int events = 0;
    int payload = 0;
    int trips = 0;
    int sent = 0;
    int done = 0;
    int in_flight = 0;
    std::string data;
    Clock::time_point started;
    double event_seconds = 0;
    std::vector<double> trip_ms;
    Clock::time_point trip_started;
};

// Enough calls in flight to keep the web process busy, as the shell's byte bound does.
constexpr int max_in_flight = 64;

void send_events(Bench& b);
void next_trip(Bench& b);

void on_event_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        std::fprintf(stderr, "bare view: %s\n", error->message);
        std::exit(1);
    }
    --b.in_flight;
    ++b.done;
    if (b.done == b.events) {
        b.event_seconds = std::chrono::duration<double>(Clock::now() - b.started).count();
        next_trip(b);
        return;
    }
    send_events(b);
}

void send_events(Bench& b) {
    while (b.sent < b.events && b.in_flight < max_in_flight) {
        std::string script = "recv({event:'ssh-data-bench',payload:{seq:" + std::to_string(b.sent) + ",data:'" +
                             b.data + "'}})";
        ++b.sent;
        ++b.in_flight;
        webkit_web_view_evaluate_javascript(b.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_event_done, &b);
    }
}

void on_trip_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (value) g_object_unref(value);
    b.trip_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b.trip_started).count());
    next_trip(b);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void next_trip(Bench& b) {
    if (static_cast<int>(b.trip_ms.size()) == b.trips) {
        double mb = static_cast<double>(b.events) * b.payload / 1e6;
        std::printf("{\"events_mb_per_s\":%.2f,\"trip_p50_ms\":%.3f,\"trip_p99_ms\":%.3f}\n", mb / b.event_seconds,
                    percentile(b.trip_ms, 0.5), percentile(b.trip_ms, 0.99));
        std::fflush(stdout);
        std::exit(0);
    }
    b.trip_started = Clock::now();
    static const char echo[] = "echo('x')";
    webkit_web_view_evaluate_javascript(b.view, echo, -1, nullptr, nullptr, nullptr, on_trip_done, &b);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto& b = *static_cast<Bench*>(data);
    b.started = Clock::now();
    send_events(b);
}

// The same window as the app's, showing a blank page and nothing else.
int run_blank() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--blank") return run_blank();
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <events> <payload bytes> <round trips>\n", argv[0]);
        return 2;
    }
    Bench b;
    b.events = std::atoi(argv[1]);
    b.payload = std::atoi(argv[2]);
    b.trips = std::atoi(argv[3]);
    b.data.assign(static_cast<std::size_t>(b.payload), 'A');
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    b.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
    g_signal_connect(b.view, "load-changed", G_CALLBACK(on_load_changed), &b);
    // The same work per event as a terminal listener that only counts bytes.
    webkit_web_view_load_html(b.view,
                              "<html><body><script>let bytes=0;"
                              "function recv(e){bytes+=e.payload.data.length;}"
                              "function echo(v){return v;}</script></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 1;
}

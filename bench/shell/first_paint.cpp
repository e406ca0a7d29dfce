// The start-up bench's stopwatch: starts a program on the current X display and watches the
// screen until most of the window's area shows one colour (the page's own background of its
// first screen, with a marker colour of that screen alone), then prints the milliseconds since the start as one JSON line and stops the
// program. Reading the screen makes ours and the bare view comparable: neither needs to report.
//
// usage: shell_first_paint_probe <background rrggbb> <marker rrggbb or -> <width> <height> <timeout ms>
//            -- program [args...]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Share of the sampled pixels that must show the background: the first screen's covers far
// more than this, the splash or an unpainted window none of it.
constexpr double wanted_share = 0.5;
// Pixels of the marker colour (a part of the first screen alone, e.g. its input fields) that
// must show too, so a loading screen on the same background does not count.
constexpr int wanted_marker = 1000;

struct Look {
    unsigned long background = 0;
    long marker = -1;  // none
};

// Samples every fourth row and column of the window's area.
bool shows(Display* display, Window root, const Look& look, int width, int height) {
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image) return false;
    int seen = 0;
    int background = 0;
    int marker = 0;
    for (int y = 0; y < height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            unsigned long pixel = XGetPixel(image, x, y) & 0xffffffUL;
            ++seen;
            if (pixel == look.background) ++background;
            if (look.marker >= 0 && pixel == static_cast<unsigned long>(look.marker)) ++marker;
        }
    }
    XDestroyImage(image);
    return static_cast<double>(background) / seen >= wanted_share && (look.marker < 0 || marker >= wanted_marker / 16);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8 || std::string(argv[6]) != "--") {
        std::fprintf(stderr, "usage: %s <background> <marker or -> <width> <height> <timeout ms> -- program...\n",
                     argv[0]);
        return 2;
    }
    Look look;
    look.background = std::strtoul(argv[1], nullptr, 16);
    if (std::string(argv[2]) != "-") look.marker = static_cast<long>(std::strtoul(argv[2], nullptr, 16));
    int width = std::atoi(argv[3]);
    int height = std::atoi(argv[4]);
    int timeout_ms = std::atoi(argv[5]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "first paint: no X display\n");
        return 1;
    }
    Window root = DefaultRootWindow(display);
    if (shows(display, root, look, width, height)) {
        std::fprintf(stderr, "first paint: the screen shows the colour before the start\n");
        return 1;
    }

    auto started = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[7], argv + 7);
        _exit(127);
    }
    if (child < 0) return 1;

    int code = 1;
    for (;;) {
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        if (shows(display, root, look, width, height)) {
            std::printf("{\"first_screen_ms\":%.1f}\n", ms);
            code = 0;
            break;
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "first paint: the program ended first\n");
            return 1;
        }
        if (ms > timeout_ms) {
            std::fprintf(stderr, "first paint: not seen within %d ms\n", timeout_ms);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fflush(stdout);
    kill(-child, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(child, nullptr, WNOHANG) == child) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    return code;
}

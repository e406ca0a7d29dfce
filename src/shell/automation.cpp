// What only the automation build has: the --automation switch, test-only commands, the
// scripted dialog answers and the record of URLs sent to the browser. The product build
// compiles this file to nothing but the inert defaults.

#include "shell/internal.hpp"

#include "bridge/entry.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tarnowick::shell::detail {

#if TARNOWICK_AUTOMATION

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void append_line(const std::string& path, const std::string& line) {
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

// What test_lane_write saw, per tab: "<tag>:<bytes>" in the order the bodies ran.
struct LaneLog {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> written;
};
LaneLog& lane_log() {
    static auto* log = new LaneLog();
    return *log;
}

// The body of test_lane_write: data is "<tag>:<payload>". Bodies take longer the more
// they are given, as a paste does, so that a lane that let calls overlap would show it.
runtime::Task<Result<void>> record_lane_write(std::string tab, std::string data) {
    co_await runtime::sleep_for(std::chrono::microseconds(data.size() / 1024));
    auto colon = data.find(':');
    std::string entry = fmt::format("{}:{}", data.substr(0, colon), data.size());
    std::lock_guard lock(lane_log().mutex);
    lane_log().written[tab].push_back(std::move(entry));
    co_return Result<void>();
}

Result<std::vector<std::string>> take_lane_log(const std::string& tab) {
    std::lock_guard lock(lane_log().mutex);
    return std::exchange(lane_log().written[tab], {});
}

}  // namespace

bool automation_requested() {
    // The product reads no argument at all; only this build knows the switch.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = all.find('\0');  // skip argv[0]
    while (start != std::string::npos && start + 1 < all.size()) {
        std::size_t end = all.find('\0', start + 1);
        if (all.compare(start + 1, end - start - 1, "--automation") == 0) return true;
        start = end;
    }
    return false;
}

void register_test_commands(bridge::CommandTable& table, const bridge::AppHandle& app) {
    // Emits `count` events named `event`, payload {seq, data} with `size` bytes of data,
    // honouring the delivery bound like a terminal would; answers with the count.
    table.add("test_emit_events", [app](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto event = args.required<std::string>("event");
        if (!event.ok()) co_return std::move(event).error_value();
        auto count = args.required<std::uint32_t>("count");
        if (!count.ok()) co_return std::move(count).error_value();
        auto size = args.optional<std::uint32_t>("size");
        if (!size.ok()) co_return std::move(size).error_value();
        std::string data(size.value().value_or(0), 'A');
        for (std::uint32_t i = 0; i < count.value(); ++i) {
            co_await app.wait_for_capacity();
            bridge::OutJson payload;
            payload["seq"] = i;
            payload["data"] = data;
            auto sent = app.emit(event.value(), payload);
            if (!sent.ok()) co_return std::move(sent).error_value();
        }
        co_return bridge::OutJson(count.value());
    });
    // Ordered like ssh_write: records the calls of one tab in the order they ran, read
    // back (and cleared) by test_lane_log.
    table.add(bridge::command("test_lane_write", record_lane_write, bridge::arg<std::string>("tabId"),
                              bridge::arg<std::string>("data"))
                  .ordered_by("tabId"));
    table.add(bridge::command("test_lane_log", take_lane_log, bridge::arg<std::string>("tabId")));
    // Answers with its argument `value` unchanged: the bare round trip.
    table.add("test_echo", [](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto value = args.optional<std::string>("value");
        if (!value.ok()) co_return std::move(value).error_value();
        co_return value.value() ? bridge::OutJson(*value.value()) : bridge::OutJson(nullptr);
    });
}

std::optional<std::string> scripted_dialog(std::string_view kind, const std::string& options_json) {
    std::string script = env("TARNOWICK_TEST_DIALOGS");
    if (script.empty()) return std::string();
    // The request is recorded, so a test can check what the page asked for.
    auto options = nlohmann::json::parse(options_json, nullptr, false);
    nlohmann::json record = {{"kind", kind}, {"options", options.is_discarded() ? nlohmann::json() : options}};
    append_line(script + ".log", record.dump());
    // A message has nothing to answer and uses up no line.
    if (kind == "message") return std::string("ok");
    // One answer per line, used up in order.
    std::ifstream in(script);
    std::string first, line;
    std::ostringstream rest;
    bool have_first = false;
    while (std::getline(in, line)) {
        if (!have_first) {
            first = line;
            have_first = true;
        } else {
            rest << line << '\n';
        }
    }
    in.close();
    std::ofstream out(script, std::ios::trunc);
    out << rest.str();
    return first;
}

bool record_opened_url(const std::string& url) {
    std::string path = env("TARNOWICK_TEST_OPENED_URLS");
    if (!path.empty()) append_line(path, url);
    // Never the real browser from a test run.
    return true;
}

#else

bool automation_requested() { return false; }
void register_test_commands(bridge::CommandTable&, const bridge::AppHandle&) {}
std::optional<std::string> scripted_dialog(std::string_view, const std::string&) { return std::nullopt; }
bool record_opened_url(const std::string&) { return false; }

#endif

}  // namespace tarnowick::shell::detail

namespace tarnowick::shell {

std::optional<std::chrono::seconds> test_idle_limit() {
#if TARNOWICK_AUTOMATION
    std::string text = detail::env("TARNOWICK_TEST_AUTO_LOCK_SECS");
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    long seconds = std::stol(text);
    if (seconds < 1) return std::nullopt;
    return std::chrono::seconds(seconds);
#else
    return std::nullopt;
#endif
}

}  // namespace tarnowick::shell

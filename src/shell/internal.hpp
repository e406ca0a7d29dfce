#pragma once
// What the shell's own files share. Main thread only unless said otherwise.

#include "bridge/bridge.hpp"
#include "shell/file_scope.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::shell::detail {

struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    std::shared_ptr<Delivery> delivery;
    bridge::CommandTable* table = nullptr;
    std::shared_ptr<FileScope> scope = std::make_shared<FileScope>();
    bool automation = false;
    bool closing = false;
    // External file drag in progress over the view.
    bool dragging = false;
    guint drag_leave_source = 0;
};

// One filter of a file dialog: extensions without dots ("*" for every file), matched in
// any letter case, and whole file names (a file without an extension), matched exactly.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    std::vector<std::string> names;
};
// A new floating filter; the chooser it is added to takes the reference.
GtkFileFilter* make_file_filter(const FileFilter& spec);

// True while uri is a page of ours: the embedded app, or the dev server in dev builds.
bool is_app_uri(const char* uri);

// The engine's feature of that identifier, a new reference; null if this WebKit has none,
// as features come and go between releases.
WebKitFeature* find_feature(std::string_view identifier);
// The engine's sweeping and young collections in idle time between frames: the page runs without.
constexpr std::string_view idle_collections_feature = "OpportunisticSweepingAndGarbageCollection";

// Shell commands ("plugin:dialog|open", "plugin:fs|read_text_file", ...).
bool is_plugin_command(std::string_view name);
void run_plugin(Window& win, std::uint64_t id, const std::string& name, std::string args_json);

// http and https only; everything else is refused.
void open_in_browser(Window& win, const std::string& url);

// Automation build: whether this run was started with --automation.
bool automation_requested();
// Automation build: the test-only commands. The product registers none.
void register_test_commands(bridge::CommandTable& table, const bridge::AppHandle& app);
// Automation build: the next scripted answer to a dialog (a path, "cancel", "yes", "no";
// empty when none is left; a message takes none). nullopt in the product, which shows real dialogs.
std::optional<std::string> scripted_dialog(std::string_view kind, const std::string& options_json);
// Automation build: records a URL the product would open in the browser.
bool record_opened_url(const std::string& url);

}  // namespace tarnowick::shell::detail

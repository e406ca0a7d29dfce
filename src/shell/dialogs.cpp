// The shell's own commands: native open, save, message and ask dialogs, and whole-file
// text access at the paths the user chose.

#include "shell/internal.hpp"
#include "shell/file_scope.hpp"

#include "models/json_read.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <utility>
#include <vector>

namespace tarnowick::shell::detail {

namespace {

using Json = nlohmann::json;

// run_plugin compares these names whole, and is_plugin_command only lets in names that start with
// `plugin:`. A new command needs that prefix, or on_script_message hands it to the command table
// instead.
constexpr std::string_view open_cmd = "plugin:dialog|open";
constexpr std::string_view save_cmd = "plugin:dialog|save";
constexpr std::string_view message_cmd = "plugin:dialog|message";
constexpr std::string_view ask_cmd = "plugin:dialog|ask";
constexpr std::string_view read_cmd = "plugin:fs|read_text_file";
constexpr std::string_view write_cmd = "plugin:fs|write_text_file";

// Success goes out as compact JSON, failure as the bare error text. The replace handler matters
// for paths: Linux file names are plain bytes, and a default dump throws on one that is not UTF-8.
void answer(Window& win, std::uint64_t id, Result<Json> result) {
    if (result.ok())
        win.delivery->reply(id, bridge::Outcome{true, result.value().dump(-1, ' ', false, Json::error_handler_t::replace)});
    else
        win.delivery->reply(id, bridge::Outcome{false, result.error()});
}

Result<bridge::Args> parse_args(const std::string& name, const std::string& args_json) {
    // With exceptions off, broken or empty text comes back as a discarded value, so a bad call
    // ends in an error reply and not in a throw through a GTK callback.
    Json object = Json::parse(args_json, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return errf("invalid args for command `{}`: not a JSON object", name);
    return bridge::Args(name, std::move(object));
}

// An absent title stays nullopt here because its default depends on the kind of dialog, which
// show_chooser knows.
struct DialogOptions {
    std::optional<std::string> title;
    bool directory = false;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

// One malformed entry fails the whole call; none is dropped in silence. Absent and null both mean
// no filters.
Result<std::vector<FileFilter>> decode_filters(const std::string& command, const Json& object) {
    std::vector<FileFilter> out;
    auto it = object.find("filters");
    if (it == object.end() || it->is_null()) return out;
    auto bad = [&](std::string reason) {
        return errf("invalid args `filters` for command `{}`: {}", command, reason);
    };
    if (!it->is_array()) return bad("expected a sequence");
    for (const auto& item : *it) {
        if (!item.is_object()) return bad("expected a map with `name` and `extensions`");
        auto name = models::json::field<std::string>(item, "name");
        if (!name.ok()) return bad(name.error());
        auto extensions = models::json::field<std::vector<std::string>>(item, "extensions");
        if (!extensions.ok()) return bad(extensions.error());
        std::vector<std::string> names;
        // Unlike `name` and `extensions`, `names` may be left out, so field is called only for a
        // value that is there.
        if (auto n = item.find("names"); n != item.end() && !n->is_null()) {
            auto given = models::json::field<std::vector<std::string>>(item, "names");
            if (!given.ok()) return bad(given.error());
            names = std::move(given).value();
        }
        out.push_back(FileFilter{std::move(name).value(), std::move(extensions).value(), std::move(names)});
    }
    return out;
}

Result<DialogOptions> decode_dialog_options(const std::string& command, const std::string& args_json) {
    TARNOWICK_TRY(bridge::Args args, parse_args(command, args_json));
    DialogOptions options;
    TARNOWICK_TRY(options.title, args.optional<std::string>("title"));
    TARNOWICK_TRY(auto directory, args.optional<bool>("directory"));
    options.directory = directory.value_or(false);
    TARNOWICK_TRY(options.default_path, args.optional<std::string>("defaultPath"));
    // parse_args moved its object into args, so the filters need a parse of their own. The result
    // is not checked again, as parse_args has already accepted the same text as an object.
    Json object = Json::parse(args_json, nullptr, false);
    TARNOWICK_TRY(options.filters, decode_filters(command, object));
    return options;
}

// A glob that matches the text itself: the pattern characters stand for themselves.
std::string literal_pattern(std::string_view text, bool any_case) {
    std::string pattern;
    for (char c : text) {
        // The ASCII functions ignore the locale and leave bytes above 0x7f alone, so a UTF-8
        // character passes through in one piece. For a digit both results are equal: `mp4` in any
        // case gives `[mM][pP]4`.
        gchar lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
        if (any_case && lower != upper) {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // A set of one character: `a*b` becomes `a[*]b`, which matches that star and nothing
            // else.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) gtk_file_chooser_add_filter(chooser, make_file_filter(f));  // takes the floating reference
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
    if (path.empty()) return;
    // A bare name such as `backup.json` says nothing about the folder: saving proposes it as the
    // file name, opening ignores it.
    if (path.find('/') == std::string::npos) {
        if (saving) gtk_file_chooser_set_current_name(chooser, path.c_str());
        return;
    }
    if (is_dir(path)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
        return;
    }
    // For `/home/u/backup.json`, dir is `/home/u` and base is `backup.json`. If that folder is
    // gone the chooser keeps its own, but a save still gets the name. Opening selects the file
    // only if it exists.
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* base = g_path_get_basename(path.c_str());
    if (is_dir(dir)) gtk_file_chooser_set_current_folder(chooser, dir);
    if (saving)
        gtk_file_chooser_set_current_name(chooser, base);
    else if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
        gtk_file_chooser_set_filename(chooser, path.c_str());
    g_free(dir);
    g_free(base);
}

// Carries the call over the time the dialog is up, when show_chooser has already returned. The
// plain Window pointer holds because run never frees its Window.
struct PendingChooser {
    Window* win;
    std::uint64_t id;
    bool saving;
    bool directory;
};

// The picked path, granted for reading and writing; a folder needs no grant.
Json picked(Window& win, std::string path, bool directory) {
    // The grant must come before the move below, after which path can no longer be relied on to
    // hold the file name.
    if (!directory) win.scope->grant(path, Access::read_write);
    return Json(std::move(path));
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes over what show_chooser allocated and frees it on return, so this handler must run only
    // once per dialog.
    std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
    Json result;  // null: cancelled
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // The file name can be null even on accept; the reply then stays null, as for a cancel.
        if (file) result = picked(*pending->win, file, pending->directory);
        g_free(file);
    }
    answer(*pending->win, pending->id, std::move(result));
    // A native dialog is no widget, so no parent destroys it: this drops the reference
    // show_chooser got when it made the dialog.
    g_object_unref(dialog);
}

// A scripted answer (automation build): a path, or "cancel".
void answer_scripted_path(Window& win, std::uint64_t id, const std::string& line, bool directory) {
    // An exhausted script is an error and not a null, so a test that opens one dialog too many
    // does not mistake it for a cancel.
    if (line.empty()) return answer(win, id, err("no scripted dialog answer is left"));
    if (line == "cancel") return answer(win, id, Json(nullptr));
    answer(win, id, picked(win, line, directory));
}

// Arguments are checked first, then a scripted answer is looked for, then the real dialog is
// built, so an automation run refuses the same bad arguments as the product. Errors and scripted
// answers are replied to at once; for a real dialog the reply comes from on_chooser_response.
void show_chooser(Window& win, std::uint64_t id, const std::string& command, const std::string& args_json,
                  bool saving) {
    auto options = decode_dialog_options(command, args_json);
    if (!options.ok()) return answer(win, id, std::move(options).error_value());
    const DialogOptions& o = options.value();
    // The choice of action below tests saving first and would quietly ignore the wish for a
    // folder.
    if (saving && o.directory) return answer(win, id, err("a save dialog cannot pick a folder"));
    if (auto line = scripted_dialog(saving ? "save" : "open", args_json))
        return answer_scripted_path(win, id, *line, o.directory);

    GtkFileChooserAction action = saving        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = o.title.value_or(saving ? "Save File" : (o.directory ? "Select Folder" : "Open File"));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(win.window), action,
                                                               saving ? "_Save" : "_Open", "_Cancel");
    if (!dialog) return answer(win, id, err("the file dialog could not be opened"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The result is later passed to open and rename, which need a path in the local file system.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // write_text_file replaces an existing file without asking, so the question has to be put
    // here.
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, o.filters);
    if (o.default_path) apply_default_path(chooser, *o.default_path, saving);
    // Owned by the response handler from here on. It is connected before the dialog is shown, so
    // no response can come without a handler to reply and free it.
    auto* pending = new PendingChooser{&win, id, saving, o.directory};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct PendingMessage {
    Window* win;
    std::uint64_t id;
    bool asking;
};

// For a question only Yes gives true: No, Escape and closing the window all give false. A plain
// message replies null, whatever ended it.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
    Json result = pending->asking ? Json(response == GTK_RESPONSE_YES) : Json(nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    answer(*pending->win, pending->id, std::move(result));
}

void show_message(Window& win, std::uint64_t id, const std::string& command, const std::string& args_json,
                  bool asking) {
    auto parsed = parse_args(command, args_json);
    if (!parsed.ok()) return answer(win, id, std::move(parsed).error_value());
    const bridge::Args& args = parsed.value();
    auto text = args.required<std::string>("message");
    if (!text.ok()) return answer(win, id, std::move(text).error_value());
    auto title = args.optional<std::string>("title");
    if (!title.ok()) return answer(win, id, std::move(title).error_value());
    auto kind = args.optional<std::string>("kind");
    if (!kind.ok()) return answer(win, id, std::move(kind).error_value());

    if (auto line = scripted_dialog(asking ? "ask" : "message", args_json)) {
        if (!asking) return answer(win, id, Json(nullptr));
        // An empty line, the sign of an exhausted script, goes on to the error, as does any text
        // but these two.
        if (*line == "yes" || *line == "no") return answer(win, id, Json(*line == "yes"));
        return answer(win, id, err("no scripted dialog answer is left"));
    }

    // An absent kind equals no string, so a message stays at info and a question gets the question
    // type. A given kind wins for questions too: `warning` shows a warning, and a kind not tested
    // here shows info.
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (kind.value() == "warning") type = GTK_MESSAGE_WARNING;
    if (kind.value() == "error") type = GTK_MESSAGE_ERROR;
    if (asking) type = kind.value() ? type : GTK_MESSAGE_QUESTION;
    // The text goes in as the argument of "%s": used as the format itself, a `100%` in it would be
    // read as the start of a directive.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(win.window),
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, asking ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                               text.value().c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.value().value_or("Tarnowick").c_str());
    auto* pending = new PendingMessage{&win, id, asking};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    // Returns at once, where gtk_dialog_run would nest a second main loop inside the handler of
    // the page's message.
    gtk_widget_show(dialog);
}

// Runs on a blocking thread, so it gets the scope, which locks itself, and no Window or GTK
// object.
Result<Json> file_command(const FileScope& scope, const std::string& command, const std::string& args_json,
                          bool writing) {
    TARNOWICK_TRY(bridge::Args args, parse_args(command, args_json));
    TARNOWICK_TRY(std::string path, args.required<std::string>("path"));
    if (!writing) {
        // Refused before the disk is touched, so the reply is the same whether or not the file
        // exists.
        if (!scope.may_read(path)) return errf("access to {} was not granted: choose the file in a dialog first", path);
        TARNOWICK_TRY(std::string text, read_text_file(path));
        return Json(std::move(text));
    }
    TARNOWICK_TRY(std::string contents, args.required<std::string>("contents"));
    // A dropped file has a read grant only: it passes the check for reading and is still refused
    // here.
    if (!scope.may_write(path)) return errf("access to {} was not granted: choose the file in a dialog first", path);
    TARNOWICK_CHECK(write_text_file(path, contents));
    return Json(nullptr);
}

// Parameters by value: the task outlives the call that started it.
runtime::Task<void> file_task(std::shared_ptr<FileScope> scope, std::shared_ptr<Delivery> delivery, std::uint64_t id,
                              std::string command, std::string args_json, bool writing) {
    // The lambda's references point at the parameters in this coroutine's frame, which stays alive
    // while the co_await is suspended.
    auto result = co_await runtime::spawn_blocking(writing ? "write_text_file" : "read_text_file", [&] {
        return file_command(*scope, command, args_json, writing);
    });
    if (result.ok())
        delivery->reply(id, bridge::Outcome{true, result.value().dump(-1, ' ', false, Json::error_handler_t::replace)});
    else
        delivery->reply(id, bridge::Outcome{false, result.error()});
}

// File access runs on the blocking pool: files can be large, the main thread never waits.
void run_file_command(Window& win, std::uint64_t id, std::string command, std::string args_json, bool writing) {
    // The task shares ownership of the scope and the delivery and never sees the Window, which
    // belongs to the main thread.
    runtime::spawn(file_task(win.scope, win.delivery, id, std::move(command), std::move(args_json), writing));
}

}  // namespace

GtkFileFilter* make_file_filter(const FileFilter& spec) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.name.c_str());
    // Patterns add up: a file is shown when one of them matches. `json` becomes
    // `*.[jJ][sS][oO][nN]`, while a lone star goes in as it is, since literal_pattern would make
    // it match only files that end in `.*`.
    for (const auto& ext : spec.extensions) {
        // Patterns are case-sensitive; export.TARNOWICK is the same kind of file.
        std::string pattern = ext == "*" ? "*" : "*." + literal_pattern(ext, true);
        gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    for (const auto& name : spec.names) gtk_file_filter_add_pattern(filter, literal_pattern(name, false).c_str());
    return filter;
}

// A name shorter than seven characters yields a shorter piece that compares unequal; substr throws
// only for a start past the end.
bool is_plugin_command(std::string_view name) { return name.substr(0, 7) == "plugin:"; }

// args_json comes by value because a write carries the whole text of the file, which can then be
// moved on to the task. An unknown plugin name gets the same refusal as an unknown name in the
// command table.
void run_plugin(Window& win, std::uint64_t id, const std::string& name, std::string args_json) {
    if (name == open_cmd) return show_chooser(win, id, name, args_json, false);
    if (name == save_cmd) return show_chooser(win, id, name, args_json, true);
    if (name == message_cmd) return show_message(win, id, name, args_json, false);
    if (name == ask_cmd) return show_message(win, id, name, args_json, true);
    if (name == read_cmd) return run_file_command(win, id, name, std::move(args_json), false);
    if (name == write_cmd) return run_file_command(win, id, name, std::move(args_json), true);
    answer(win, id, err(bridge::CommandTable::not_found(name)));
}

}  // namespace tarnowick::shell::detail

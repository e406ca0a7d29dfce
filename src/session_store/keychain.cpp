// The remembered vault key in the desktop's Secret Service (libsecret over D-Bus): one
// generic item with the attributes service and account. All calls block; the store runs
// them on the blocking pool.

#include "session_store/session_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace tarnowick::session_store {

namespace {

constexpr const char* kService = "com.tarnowick.app";
constexpr const char* kAccount = "vault-key";

const SecretSchema* vault_schema() {
    static const SecretSchema schema = {
        "com.tarnowick.app.VaultKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Owners for the GLib objects, so every return path frees them.
struct GErrorBox {
    GError* error = nullptr;
    ~GErrorBox() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown keychain error"; }
};

// ---- a SecretService that runs its prompts itself ----
// The Secret Service answers a call that needs the user (the desktop keyring asking for
// its own password, to unlock or create it) with a prompt object; the caller asks it to
// show itself and waits for its Completed signal. libsecret runs prompts through these
// class methods; ours run them so that:
// - the waiting store learns that a prompt is open, and allows a person's time;
// - a dismissed prompt is an error that says so (libsecret 0.20 hands back the result
//   either way and keeps the dismissed flag to itself);
// - a call that is given up on stops waiting without dismissing the prompt: gnome-keyring
//   42 ends its daemon when a prompt it is showing is dismissed over D-Bus, and the
//   cancellation of libsecret 0.20, which dismisses, then never returns. The dialog
//   stays with the user, whose later answer only unlocks the keyring.

constexpr const char* kCallKey = "tarnowick-keychain-call";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

void report_prompt(gpointer service, bool showing) {
    const auto* call = static_cast<const KeychainCall*>(g_object_get_data(G_OBJECT(service), kCallKey));
    if (call && call->prompt) call->prompt(showing);
}

// One prompt from the request to show it until its end. Lives in the thread-default main
// context of the keychain call that met it; finish() ends it exactly once.
struct PromptRun {
    GTask* task = nullptr;
    GDBusConnection* connection = nullptr;
    std::string owner;  // the service's unique bus name
    std::string path;
    GVariantType* return_type = nullptr;
    guint completed = 0;  // Completed of the prompt
    guint vanished = 0;   // NameOwnerChanged of the service
    GSource* cancelled = nullptr;
    bool over = false;

    ~PromptRun() {
        if (return_type) g_variant_type_free(return_type);
        if (connection) g_object_unref(connection);
    }
};
using PromptRef = std::shared_ptr<PromptRun>;

// Takes error or result. Nothing of run is touched after the task is handed back: its
// owner may go with it.
void finish(PromptRun* run, GError* error, GVariant* result) {
    if (run->over) {
        if (error) g_error_free(error);
        if (result) g_variant_unref(result);
        return;
    }
    run->over = true;
    // GDBus calls no handler of a subscription once it is gone.
    g_dbus_connection_signal_unsubscribe(run->connection, run->completed);
    g_dbus_connection_signal_unsubscribe(run->connection, run->vanished);
    if (run->cancelled) {
        g_source_destroy(run->cancelled);
        g_source_unref(run->cancelled);
        run->cancelled = nullptr;
    }
    GTask* task = std::exchange(run->task, nullptr);
    report_prompt(g_task_get_source_object(task), false);
    if (error)
        g_task_return_error(task, error);
    else
        g_task_return_pointer(task, result, reinterpret_cast<GDestroyNotify>(g_variant_unref));
    g_object_unref(task);
}

GError* keychain_error(std::string_view text) {
    return g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, std::string(text).c_str());
}

void on_prompt_completed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer data) {
    auto* run = static_cast<PromptRun*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
    gboolean dismissed = FALSE;
    GVariant* result = nullptr;
    g_variant_get(parameters, "(bv)", &dismissed, &result);
    if (dismissed) {
        g_variant_unref(result);
        finish(run, keychain_error(keychain_prompt_dismissed_text), nullptr);
    } else if (run->return_type && !g_variant_is_of_type(result, run->return_type)) {
        g_variant_unref(result);
        finish(run, keychain_error("the OS keychain prompt gave an answer of an unexpected type"), nullptr);
    } else {
        finish(run, nullptr, result);
    }
}

void on_service_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer data) {
    const gchar* new_owner = "";
    g_variant_get_child(parameters, 2, "&s", &new_owner);
    if (!*new_owner)
        finish(static_cast<PromptRun*>(data), keychain_error("the OS keychain stopped during its prompt"), nullptr);
}

void on_prompt_shown(GObject* connection, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PromptRef> run(static_cast<PromptRef*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) finish(run->get(), error, nullptr);
}

gboolean on_call_cancelled(GCancellable*, gpointer data) {
    finish(static_cast<PromptRun*>(data),
           g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled"), nullptr);
    return G_SOURCE_REMOVE;
}

void run_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    if (g_cancellable_is_cancelled(cancellable)) {
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
        g_object_unref(task);
        return;
    }
    auto run = std::make_shared<PromptRun>();
    g_task_set_task_data(task, new PromptRef(run), [](gpointer data) { delete static_cast<PromptRef*>(data); });
    run->task = task;
    GDBusProxy* proxy = G_DBUS_PROXY(prompt);
    run->connection = G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(proxy)));
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    run->owner = owner ? owner : (g_dbus_proxy_get_name(proxy) ? g_dbus_proxy_get_name(proxy) : "");
    g_free(owner);
    run->path = g_dbus_proxy_get_object_path(proxy);
    if (return_type) run->return_type = g_variant_type_copy(return_type);

    // Subscribed before the prompt is shown, so that no answer is missed.
    run->completed =
        g_dbus_connection_signal_subscribe(run->connection, run->owner.c_str(), kPromptInterface, "Completed",
                                           run->path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prompt_completed,
                                           run.get(), nullptr);
    run->vanished = g_dbus_connection_signal_subscribe(
        run->connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        run->owner.c_str(), G_DBUS_SIGNAL_FLAGS_NONE, on_service_owner_changed, run.get(), nullptr);
    if (cancellable) {
        run->cancelled = g_cancellable_source_new(cancellable);
        g_source_set_callback(run->cancelled, G_SOURCE_FUNC(on_call_cancelled), run.get(), nullptr);
        g_source_attach(run->cancelled, g_main_context_get_thread_default());
    }
    report_prompt(self, true);
    g_dbus_connection_call(run->connection, run->owner.c_str(), run->path.c_str(), kPromptInterface, "Prompt",
                           g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           on_prompt_shown, new PromptRef(run));
}

GVariant* run_prompt_finish(SecretService*, GAsyncResult* result, GError** error) {
    return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

// The blocking form runs the same steps in a main context of its own.
GVariant* run_prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable* cancellable,
                          const GVariantType* return_type, GError** error) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GAsyncResult* done = nullptr;
    run_prompt_async(
        self, prompt, return_type, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
        },
        &done);
    while (!done) g_main_context_iteration(context, TRUE);
    GVariant* out = run_prompt_finish(self, done, error);
    g_object_unref(done);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return out;
}

void prompting_service_class_init(gpointer klass, gpointer) {
    auto* service = static_cast<SecretServiceClass*>(klass);
    service->prompt_sync = run_prompt_sync;
    service->prompt_async = run_prompt_async;
    service->prompt_finish = run_prompt_finish;
}

GType prompting_service_type() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_SERVICE, "TarnowickPromptingService", sizeof(SecretServiceClass), prompting_service_class_init,
        sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
    return type;
}

// ---- one call ----

struct Entry {
    // A service of its own per call (not libsecret's shared one): it carries this call's
    // prompt reports.
    SecretService* service = nullptr;
    GHashTable* attributes = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    // Declared after cancellable, so it is gone before the cancellable is freed.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;

    explicit Entry(const KeychainCall& call) {
        on_stop.emplace(call.stop, std::function<void()>([c = cancellable] { g_cancellable_cancel(c); }));
    }
    ~Entry() {
        on_stop.reset();
        if (attributes) g_hash_table_unref(attributes);
        if (service) g_object_unref(service);
        g_object_unref(cancellable);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
};

// Opens the entry: the service connection and the attributes that name the item.
Result<void> open_entry(Entry& entry, const KeychainCall& call) {
    GErrorBox error;
    entry.service = static_cast<SecretService*>(secret_service_open_sync(
        prompting_service_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, entry.cancellable, &error.error));
    if (!entry.service) return err(error.text());
    g_object_set_data_full(G_OBJECT(entry.service), kCallKey, new KeychainCall(call),
                           [](gpointer data) { delete static_cast<KeychainCall*>(data); });
    entry.attributes = secret_attributes_build(vault_schema(), "service", kService, "account", kAccount, nullptr);
    if (!entry.attributes) return err("keychain attributes could not be built");
    return {};
}

Result<std::optional<crypto::SecretString>> read_entry(Entry& entry) {
    GErrorBox error;
    // Unlocking is asked for: a plain lookup reports a locked item as missing, which
    // would make the caller forget the remembered key.
    GList* items = secret_service_search_sync(entry.service, vault_schema(), entry.attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                              entry.cancellable, &error.error);
    if (error.error) {
        g_list_free_full(items, g_object_unref);
        return err(error.text());
    }
    Result<std::optional<crypto::SecretString>> out = std::optional<crypto::SecretString>();
    if (items) {
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) {
            out = err("the keychain entry is locked");
        } else if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            out = std::optional<crypto::SecretString>(crypto::SecretString(std::string_view(bytes ? bytes : "", bytes ? length : 0)));
            secret_value_unref(value);
        } else {
            out = err("the keychain entry's secret could not be loaded");
        }
    }
    g_list_free_full(items, g_object_unref);
    return out;
}

}  // namespace

Result<crypto::SecretString> keychain_store_and_read_back(crypto::SecretString secret, const KeychainCall& call) {
    Entry entry(call);
    TARNOWICK_CHECK(open_entry(entry, call));
    {
        GErrorBox error;
        SecretValue* value = secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain");
        // The caller's copy goes at once; the value holds its own (non-pageable) copy.
        secret = crypto::SecretString();
        gboolean stored = secret_service_store_sync(entry.service, vault_schema(), entry.attributes,
                                                    SECRET_COLLECTION_DEFAULT, "Tarnowick vault key", value,
                                                    entry.cancellable, &error.error);
        secret_value_unref(value);
        if (!stored) return err(error.text());
    }
    TARNOWICK_TRY(auto read, read_entry(entry));
    if (!read) return err("the keychain entry was not found after storing it");
    return std::move(*read);
}

Result<std::optional<crypto::SecretString>> keychain_read(const KeychainCall& call) {
    Entry entry(call);
    TARNOWICK_CHECK(open_entry(entry, call));
    return read_entry(entry);
}

void keychain_delete(const std::function<void(std::string_view)>& diagnostic, const KeychainCall& call) {
    auto report = [&](std::string text) {
        if (diagnostic) diagnostic(text);
    };
    Entry entry(call);
    if (auto opened = open_entry(entry, call); !opened.ok()) {
        report(fmt::format("keychain unavailable while clearing entry: {}", opened.error()));
        return;
    }
    GErrorBox error;
    // FALSE without an error: nothing was there, which counts as deleted.
    if (!secret_service_clear_sync(entry.service, vault_schema(), entry.attributes, entry.cancellable, &error.error) &&
        error.error)
        report(fmt::format("failed to delete keychain entry: {}", error.text()));
}

KeychainOps secret_service_keychain_ops(std::function<void(std::string_view)> diagnostic) {
    return KeychainOps{
        [](crypto::SecretString secret, const KeychainCall& call) {
            return keychain_store_and_read_back(std::move(secret), call);
        },
        [](const KeychainCall& call) { return keychain_read(call); },
        [diagnostic = std::move(diagnostic)](const KeychainCall& call) { keychain_delete(diagnostic, call); },
    };
}

}  // namespace tarnowick::session_store

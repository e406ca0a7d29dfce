// The remembered vault key in the desktop's Secret Service (libsecret over D-Bus): one
// generic item with the attributes service and account. All calls block; the store runs
// them on the blocking pool.

#include "session_store/session_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <chrono>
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

struct Entry {
    SecretService* service = nullptr;
    GHashTable* attributes = nullptr;
    ~Entry() {
        if (attributes) g_hash_table_unref(attributes);
        if (service) g_object_unref(service);
    }
};

// Opens the entry: the service connection and the attributes that name the item.
Result<void> open_entry(Entry& entry) {
    GErrorBox error;
    entry.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!entry.service) return err(error.text());
    // Calls nobody answers end a little after the store has stopped waiting for them, so
    // they do not hold up the keychain calls queued behind them for D-Bus's 25 s.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(keychain_time_limit).count() + 1000;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(entry.service), static_cast<gint>(limit));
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
                                              nullptr, &error.error);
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

Result<crypto::SecretString> keychain_store_and_read_back(crypto::SecretString secret) {
    Entry entry;
    TARNOWICK_CHECK(open_entry(entry));
    {
        GErrorBox error;
        SecretValue* value = secret_value_new(secret.c_str(), static_cast<gssize>(secret.size()), "text/plain");
        // The caller's copy goes at once; the value holds its own (non-pageable) copy.
        secret = crypto::SecretString();
        gboolean stored = secret_service_store_sync(entry.service, vault_schema(), entry.attributes,
                                                    SECRET_COLLECTION_DEFAULT, "Tarnowick vault key", value,
                                                    nullptr, &error.error);
        secret_value_unref(value);
        if (!stored) return err(error.text());
    }
    TARNOWICK_TRY(auto read, read_entry(entry));
    if (!read) return err("the keychain entry was not found after storing it");
    return std::move(*read);
}

Result<std::optional<crypto::SecretString>> keychain_read() {
    Entry entry;
    TARNOWICK_CHECK(open_entry(entry));
    return read_entry(entry);
}

void keychain_delete(const std::function<void(std::string_view)>& diagnostic) {
    auto report = [&](std::string text) {
        if (diagnostic) diagnostic(text);
    };
    Entry entry;
    if (auto opened = open_entry(entry); !opened.ok()) {
        report(fmt::format("keychain unavailable while clearing entry: {}", opened.error()));
        return;
    }
    GErrorBox error;
    // FALSE without an error: nothing was there, which counts as deleted.
    if (!secret_service_clear_sync(entry.service, vault_schema(), entry.attributes, nullptr, &error.error) &&
        error.error)
        report(fmt::format("failed to delete keychain entry: {}", error.text()));
}

KeychainOps secret_service_keychain_ops(std::function<void(std::string_view)> diagnostic) {
    return KeychainOps{
        [](crypto::SecretString secret) { return keychain_store_and_read_back(std::move(secret)); },
        [] { return keychain_read(); },
        [diagnostic = std::move(diagnostic)] { keychain_delete(diagnostic); },
    };
}

}  // namespace tarnowick::session_store

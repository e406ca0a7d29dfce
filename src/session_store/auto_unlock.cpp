// Auto-unlock: the vault key remembered in the OS keychain, with session.key as the
// marker that says so. A session.key holding the key itself (a key file written by
// others) is still read and used, but never written here.

#include "crypto/utf8.hpp"
#include "runtime/notify.hpp"
#include "session_store/master_file.hpp"
#include "session_store/session_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace tarnowick::session_store {

namespace {

constexpr std::string_view kMarker = R"({"backend":"keychain"})";

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);  // follows links
}

// One keychain call at a time, in the order they were asked for: a call that outlives
// its caller's time limit must neither overtake nor be overtaken by a later one (a late
// store landing after a delete would bring a forgotten key back).
std::timed_mutex& keychain_lane() {
    // Never destroyed: a call nobody answers may still hold it when the process ends.
    static auto* lane = new std::timed_mutex;
    return *lane;
}

// How one keychain call stands, shared by the job that makes it and the store's wait.
class CallWatch {
public:
    CallWatch() : since_(std::chrono::steady_clock::now()) {}

    void set_prompting(bool showing) {
        {
            std::lock_guard lock(mutex_);
            prompting_ = showing;
            since_ = std::chrono::steady_clock::now();
        }
        changed_.notify();
    }
    // Whether a prompt is open, and when the wait ends: keychain_time_limit after the
    // start or the end of the last prompt, prompt_limit after a prompt opened.
    std::pair<bool, std::chrono::steady_clock::time_point> deadline(std::chrono::steady_clock::duration prompt_limit) {
        std::lock_guard lock(mutex_);
        const std::chrono::steady_clock::duration limit = prompting_ ? prompt_limit : keychain_time_limit;
        return {prompting_, since_ + limit};
    }
    runtime::Task<Result<void>> changed() { return changed_.wait(); }

    // What the job hands the keychain function; it keeps the watch alive, since an
    // abandoned call may run on after the wait is over.
    static KeychainCall call(const std::shared_ptr<CallWatch>& watch) {
        return KeychainCall{[watch](bool showing) { watch->set_prompting(showing); }, watch->stop_.get_token()};
    }
    void stop() { stop_.request_stop(); }

private:
    std::mutex mutex_;
    bool prompting_ = false;
    std::chrono::steady_clock::time_point since_;
    runtime::Notify changed_;
    std::stop_source stop_;
};

// Ends when the call has waited too long: true when a prompt was open at that moment.
runtime::Task<bool> keychain_deadline(std::shared_ptr<CallWatch> watch,
                                      std::chrono::steady_clock::duration prompt_limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto [prompting, deadline] = watch->deadline(prompt_limit);
        if (std::chrono::steady_clock::now() >= deadline) co_return prompting;
        timer.expires_at(deadline);
        auto changed = watch->changed();
        (void)co_await (std::move(changed) || timer.async_wait(asio::use_awaitable));
        // The call answered first.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return false;
    }
}

// What a keychain call came to: the function's own answer, or why there is none.
template <typename R>
struct KeychainCallResult {
    std::optional<R> value;
    bool timed_out = false;
    bool timed_out_prompting = false;  // the limit passed while the keychain prompted the user
    std::string task_error;            // "keychain task failed: ..." when the job itself failed

    std::string timeout_text() const {
        return std::string(timed_out_prompting ? keychain_prompt_timeout_text : keychain_timeout_text);
    }
};

// Runs fn on the blocking pool behind the keychain lane and waits for it: at most
// keychain_time_limit for an answer, prompt_limit while the keychain shows a prompt. A
// call given up on is told to stop, and is not started once it gets the lane.
template <typename R, typename F>
runtime::Task<KeychainCallResult<R>> call_keychain(F fn, std::chrono::steady_clock::duration prompt_limit) {
    using namespace asio::experimental::awaitable_operators;
    auto watch = std::make_shared<CallWatch>();
    // The lane is waited for no longer than an unanswered call: the one ahead of it is
    // either prompting the user or hung.
    const auto lane_deadline = std::chrono::steady_clock::now() + keychain_time_limit;
    auto job = [fn = std::move(fn), call = CallWatch::call(watch),
                lane_deadline]() mutable -> Result<std::optional<R>> {
        std::unique_lock lane(keychain_lane(), std::defer_lock);
        if (!lane.try_lock_until(lane_deadline) || call.stop.stop_requested()) return std::optional<R>();
        return std::optional<R>(fn(call));
    };
    auto wait = runtime::spawn_blocking_abandonable("keychain", std::move(job));
    auto expiry = keychain_deadline(watch, prompt_limit);
    auto outcome = co_await (std::move(wait) || std::move(expiry));
    KeychainCallResult<R> out;
    if (outcome.index() == 1) {
        watch->stop();
        out.timed_out = true;
        out.timed_out_prompting = std::get<1>(outcome);
        co_return out;
    }
    auto& done = std::get<0>(outcome);
    if (!done.ok()) {
        out.task_error = done.error();
    } else {
        out.value = std::move(done.value());
        out.timed_out = !out.value;  // never got the lane
    }
    co_return out;
}

// The keychain step of remembering: store key_text, read it back, compare.
runtime::Task<Result<void>> store_in_keychain(
    std::function<Result<crypto::SecretString>(crypto::SecretString, const KeychainCall&)> store_fn,
    const crypto::SecretString& key_text, std::chrono::steady_clock::duration prompt_limit) {
    auto job = [store = std::move(store_fn), copy = key_text.clone()](const KeychainCall& call) mutable
        -> Result<crypto::SecretString> {
        if (!store) return err("OS keychain is not available");
        return store(std::move(copy), call);
    };
    // Coroutines with by-value arguments are created first and awaited after (g++ 12).
    auto task = call_keychain<Result<crypto::SecretString>>(std::move(job), prompt_limit);
    auto call = co_await std::move(task);
    if (call.timed_out) co_return err(call.timeout_text());
    if (!call.value) co_return err(call.task_error);
    auto& read_back = *call.value;
    if (!read_back.ok()) co_return std::move(read_back).error_value();
    const bool same = read_back.value().view() == key_text.view();
    read_back = crypto::SecretString();  // zeroed on drop
    if (!same) co_return err("read-back did not match the stored key");
    co_return Result<void>{};
}

// A missing file comes back as ENOENT.
runtime::Task<std::error_code> remove_file(const std::shared_ptr<FileOps>& files, const fs::path& path) {
    auto job = [files, path] { return files->remove(path); };
    auto done = co_await runtime::spawn_blocking("file", std::move(job));
    co_return done.ok() ? done.value() : std::make_error_code(std::errc::io_error);
}

}  // namespace

runtime::Task<void> SessionStore::delete_keychain_entry() {
    auto remove = keychain_ops.delete_fn;
    auto job = [remove = std::move(remove)](const KeychainCall& call) {
        if (remove) remove(call);
        return true;
    };
    auto task = call_keychain<bool>(std::move(job), keychain_prompt_limit);
    auto call = co_await std::move(task);
    if (call.timed_out) report(fmt::format("keychain unavailable while clearing entry: {}", call.timeout_text()));
}

runtime::Task<void> SessionStore::discard_session_key(bool file_backend) {
    if (!file_backend) {
        (void)co_await remove_file(files, session_key_path);
        co_return;
    }
    fs::path aside = session_key_path;
    aside.replace_filename(
        fmt::format("{}.invalid-{}", session_key_path.filename().string(), unix_seconds(clock->wall_now())));
    auto job = [files = files, from = session_key_path, to = aside] { return files->rename(from, to); };
    auto renamed = co_await runtime::spawn_blocking("file", std::move(job));
    std::error_code ec = renamed.ok() ? renamed.value() : std::make_error_code(std::errc::io_error);
    if (!ec)
        report(fmt::format("auto-unlock: session.key did not unlock the vault; kept it as {}", aside.string()));
    else
        report(fmt::format(
            "auto-unlock: session.key did not unlock the vault and could not be set aside ({}); leaving it in place",
            ec.message()));
}

runtime::Task<Result<void>> SessionStore::remember_password() {
    if (!encryption_key) co_return err("Store is not unlocked");
    crypto::SecretString key_text = crypto::base64_encode_secret(encryption_key->bytes());
    auto stored = store_in_keychain(keychain_ops.store_fn, key_text, keychain_prompt_limit);
    TARNOWICK_CO_CHECK(co_await std::move(stored));
    co_return co_await write_vault_file(session_key_path, std::string(kMarker));
}

runtime::Task<Result<void>> SessionStore::enable_auto_unlock() {
    TARNOWICK_CO_CHECK(require_unlocked());
    TARNOWICK_CO_CHECK(co_await remember_password());
    touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<void>> SessionStore::forget_password(crypto::SecretString password) {
    TARNOWICK_CO_CHECK(require_unlocked());
    TARNOWICK_CO_CHECK(check_rate_limit());
    TARNOWICK_CO_TRY(auto master, co_await read_master_file());
    TARNOWICK_CO_TRY(bool right, co_await verify_password_against(master, password));
    if (!right) {
        record_failed_attempt();
        co_return err("Incorrect master password");
    }
    clear_failed_attempts();
    ++auto_unlock_generation;
    co_await delete_keychain_entry();
    std::error_code ec = co_await remove_file(files, session_key_path);
    if (ec && ec != std::errc::no_such_file_or_directory)
        co_return errf("Failed to remove the saved auto-unlock key: {}", ec.message());
    touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<bool>> SessionStore::try_auto_unlock() {
    if (!entry_exists(session_key_path) || !entry_exists(master_path)) co_return false;

    crypto::SecretString content;
    {
        auto job = [files = files, path = session_key_path]() -> Result<crypto::SecretString> {
            std::string raw;
            auto ec = files->read_file(path, raw);
            crypto::SecretString out(raw);
            crypto::wipe(raw);
            if (ec) return err(ec.message());
            if (!crypto::check_utf8(out.view()).ok()) return err("not text");
            return out;
        };
        auto read = co_await runtime::spawn_blocking("file", std::move(job));
        if (!read.ok()) co_return false;
        content = std::move(read).value();
    }
    const std::string_view text = trim(content.view());

    crypto::SecretString key_text;
    bool file_backend = false;
    if (text == kMarker) {
        using Read = Result<std::optional<crypto::SecretString>>;
        auto read_fn = keychain_ops.read_fn;
        auto job = [read_fn = std::move(read_fn)](const KeychainCall& call) -> Read {
            if (!read_fn) return err("OS keychain is not available");
            return read_fn(call);
        };
        // Still under the caller's lock (two attempts never overlap), but no longer than
        // the time limits; a keychain that does not answer is one that cannot be read.
        auto task = call_keychain<Read>(std::move(job), keychain_prompt_limit);
        auto call = co_await std::move(task);
        if (!call.timed_out && !call.value) co_return err(call.task_error);
        Read secret = call.timed_out ? Read(err(call.timeout_text())) : std::move(*call.value);
        if (!secret.ok()) {
            report(fmt::format("auto-unlock: failed to read key from OS keychain: {}", secret.error()));
            co_return false;
        }
        if (!secret.value()) {
            (void)co_await remove_file(files, session_key_path);
            co_return false;
        }
        key_text = std::move(*secret.value());
    } else if (text == "keychain") {
        (void)co_await remove_file(files, session_key_path);
        co_return false;
    } else {
        key_text = crypto::SecretString(text);
        file_backend = true;
    }
    content = crypto::SecretString();

    auto decoded = crypto::base64_decode_secret(key_text.view());
    key_text = crypto::SecretString();
    std::optional<crypto::VaultKey> key;
    if (decoded.ok()) key = crypto::VaultKey::from_bytes(decoded.value().span());
    decoded = crypto::SecretBytes();
    if (!key) {
        co_await discard_session_key(file_backend);
        co_return false;
    }

    TARNOWICK_CO_TRY(auto master, co_await read_master_file());
    if (master.kdf_version < 2 || !crypto::verify_key(master.verification_token, *key)) {
        co_await discard_session_key(file_backend);
        co_return false;
    }
    set_encryption_key(std::move(*key));
    touch_activity();
    co_await recover_interrupted_rekey();
    co_return true;
}

// ---- command bodies ----

runtime::Task<Result<bool>> try_auto_unlock(StoreHandle store) {
    auto guard = co_await store->lock();
    co_return co_await guard->try_auto_unlock();
}

// The keychain may take seconds or never answer, so it is waited for without the store
// lock; the marker is written afterwards only if the vault still holds the key that was
// stored and auto-unlock was not switched off meanwhile.
runtime::Task<Result<void>> enable_auto_unlock_cmd(StoreHandle store) {
    crypto::SecretString key_text;
    std::optional<crypto::VaultKey> stored_key;
    std::function<Result<crypto::SecretString>(crypto::SecretString, const KeychainCall&)> store_fn;
    std::chrono::steady_clock::duration prompt_limit{};
    std::uint64_t generation = 0;
    {
        auto guard = co_await store->lock();
        TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
        TARNOWICK_CO_CHECK(guard->require_unlocked());
        if (!guard->encryption_key) co_return err("Store is not unlocked");
        stored_key.emplace(guard->encryption_key->clone());
        key_text = crypto::base64_encode_secret(stored_key->bytes());
        store_fn = guard->keychain_ops.store_fn;
        prompt_limit = guard->keychain_prompt_limit;
        generation = guard->auto_unlock_generation;
    }
    auto task = store_in_keychain(std::move(store_fn), key_text, prompt_limit);
    auto stored = co_await std::move(task);
    key_text = crypto::SecretString();
    if (!stored.ok()) co_return stored;

    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(guard->require_unlocked());
    if (!(*guard->encryption_key == *stored_key) || guard->auto_unlock_generation != generation)
        co_return err("the vault changed while its key was being stored in the OS keychain");
    TARNOWICK_CO_CHECK(co_await guard->write_vault_file(guard->session_key_path, std::string(kMarker)));
    guard->touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<void>> remember_password_cmd(StoreHandle store) {
    return enable_auto_unlock_cmd(std::move(store));
}

runtime::Task<Result<void>> disable_auto_unlock_cmd(StoreHandle store, crypto::SecretString password) {
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    co_return co_await guard->forget_password(std::move(password));
}

runtime::Task<Result<bool>> get_auto_unlock_enabled_cmd(StoreHandle store) {
    auto guard = co_await store->lock();
    co_return entry_exists(guard->session_key_path);
}

}  // namespace tarnowick::session_store

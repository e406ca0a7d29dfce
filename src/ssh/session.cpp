/*
 * Carries a tab's SSH terminal from connect to disconnect. connect_ssh builds the connection,
 * publishes it in the `connections` map and starts the session log; ssh_write and ssh_resize then
 * put commands on that entry's queue, and disconnect_ssh takes the entry out again. An attempt id
 * ties them together: connect_ssh begins it in the SFTP registry before it dials and checks it
 * again before it registers and before it logs, so a newer connect or a disconnect makes the older
 * attempt stand down. Commands copy what they need out of a map and release its lock before they
 * wait on a queue or the network.
 */
#include "crypto/base64.hpp"
#include "crypto/cipher.hpp"
#include "runtime/notify.hpp"
#include "sftp/sftp.hpp"
#include "ssh/io_task.hpp"
#include "ssh/ssh.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace tarnowick::ssh {

namespace fs = std::filesystem;

SshManager::SshManager() : SshManager(ConnectionOptions{}) {}

// Both maps sit behind const shared pointers and are never replaced. connect_ssh copies the
// `connections` pointer into the I/O task, which thereby keeps the map alive by itself.
SshManager::SshManager(ConnectionOptions options)
    : connections(std::make_shared<ConnectionMap>()), log_refs(std::make_shared<LogRefMap>()), options(options) {}

// Copies the shared handle while the map is locked and does not lock the handle itself, so the
// caller can wait on it later with the map free.
runtime::Task<std::optional<ConnectionHandle>> SshManager::get_handle(std::string tab) const {
    auto map = co_await connections->lock();
    auto it = map->find(tab);
    if (it == map->end()) co_return std::nullopt;
    co_return it->second.handle;
}

// Handle and attempt are read under one lock and so belong to the same entry. Two separate lookups
// could pair an old handle with the attempt of a reconnect in between.
runtime::Task<std::optional<std::pair<ConnectionHandle, std::string>>> SshManager::get_handle_generation(
    std::string tab) const {
    auto map = co_await connections->lock();
    auto it = map->find(tab);
    if (it == map->end()) co_return std::nullopt;
    co_return std::make_pair(it->second.handle, it->second.attempt);
}

bridge::OutJson ConnectResult::to_json() const {
    bridge::OutJson out = bridge::OutJson::object();
    // Both arms are wrapped in OutJson because the conditional operator needs a common type for a
    // string and null.
    out["log_path"] = log_path ? bridge::OutJson(*log_path) : bridge::OutJson(nullptr);
    out["log_error"] = log_error ? bridge::OutJson(*log_error) : bridge::OutJson(nullptr);
    return out;
}

Result<fs::path> resolve_key_path(const std::string& path) {
    // An empty path counts as success here; load_private_key refuses it later with its own text.
    if (path.empty()) return fs::path();
    if (path.rfind("~/", 0) != 0) return fs::path(path);
    auto home = session_log::home_dir();
    if (!home.ok()) return err("Could not locate your home directory for the private key.");
    // substr(2) drops the "~/", so "~/.ssh/id" becomes the home directory joined with ".ssh/id".
    // With the slash left in, the right side would be absolute and replace the home directory.
    return home.value() / path.substr(2);
}

std::uint16_t log_width(std::uint32_t cols) {
    // 0 gives 2, 80 stays 80 and 70000 gives 65535. Without the upper bound the cast would wrap
    // 70000 to 4464.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max<std::uint32_t>(cols, 2), 65535));
}

namespace {

// The data directory holds credentials and keys: created 0700 like the store does.
void ensure_data_dir(const fs::path& dir) {
    // Builds the path up one part at a time, so missing parents are created too, also with 0700.
    // For a directory that exists mkdir fails and changes nothing, which is why its result is
    // ignored.
    fs::path prefix;
    for (const fs::path& part : dir) {
        prefix /= part;
        if (part.empty() || part == "/") continue;
        (void)::mkdir(prefix.c_str(), 0700);
    }
}

runtime::Task<Result<void>> authenticate(Connection& connection, const models::Session& session,
                                         std::optional<crypto::SecretString> password) {
    if (session.auth_method.type == models::AuthMethod::Type::Password) {
        if (!password) co_return err("No password stored for this session");
        co_return co_await connection.auth_password(std::move(*password));
    }
    // Key authentication has no use for the password, so the secret is dropped before the waits on
    // the key file and the server.
    password.reset();
    TARNOWICK_CO_TRY(auto path, resolve_key_path(session.auth_method.path));
    TARNOWICK_CO_TRY(auto key, co_await load_private_key(path.string()));
    co_return co_await connection.auth_publickey(std::move(key));
}

// Sends the goodbye once the handle is free; told to skip it when the caller gave up.
runtime::Task<void> send_disconnect(ConnectionHandle handle, std::shared_ptr<runtime::Notify> done,
                                    std::shared_ptr<std::atomic<bool>> given_up) {
    auto connection = co_await handle->lock();
    // Read after the handle's lock is obtained, because that wait can outlast the caller's limit.
    // The flag does not interrupt a disconnect that has already begun.
    if (!given_up->load()) co_await (*connection)->disconnect();
    done->notify();
}

}  // namespace

// A failure in step 1 leaves the tab's earlier connection untouched. From step 3 on that
// connection is gone, so a later failure leaves the tab without one.
runtime::Task<Result<ConnectResult>> connect_ssh(SshContext context, ConnectRequest request) {
    // A reference into the by-value parameter, which lives in the coroutine frame and so stays
    // valid across every co_await.
    const std::string& tab = request.tab_id;

    // 1. Vault, session and password; the store is not locked again afterwards.
    models::Session session;
    std::optional<crypto::SecretString> password;
    {
        auto store = co_await context.store->lock();
        TARNOWICK_CO_CHECK(co_await store->ensure_unlocked_with_auto());
        auto found = store->get_session(request.session_id);
        if (!found) co_return errf("Session {} not found", request.session_id);
        session = std::move(*found);
        // The override wins, and the stored password is then not even read, so a failing lookup
        // cannot stop such a connect.
        if (request.password_override) {
            password = std::move(request.password_override);
        } else {
            TARNOWICK_CO_TRY(auto stored, store->get_password(request.session_id));
            password = std::move(stored);
        }
        store->touch_activity();
    }

    // 2–3. A new attempt; the tab's earlier connection and SFTP session go, silently.
    const std::string attempt = crypto::uuid_v4();
    {
        // Both locks are held while the slot changes hands, so nobody who takes them sees the new
        // attempt beside the old entry. Invalidate names no attempt and therefore has to come
        // before begin.
        auto connections = co_await context.ssh->connections->lock();
        {
            auto registry = co_await context.sftp->registry->lock();
            registry->invalidate(tab, std::nullopt);
            registry->begin(tab, attempt);
        }
        auto it = connections->find(tab);
        if (it != connections->end()) {
            it->second.task.abort();
            detail::close_output(it->second);
            connections->erase(it);
        }
    }

    // 4–6. Connect and check the host key, with no map lock held.
    const fs::path data_dir = session_store::data_dir();
    ensure_data_dir(data_dir);
    // Captures copies, so the check depends on no local of this coroutine.
    HostKeyCheck check = [state = context.host_keys, app = context.app, data_dir, host = session.host,
                          port = session.port](ServerKey key) {
        return check_host_key(state, app, data_dir, host, port, std::move(key.key_type), std::move(key.fingerprint));
    };
    ConnectTarget target{session.host, session.port, session.username};
    TARNOWICK_CO_TRY(auto connection, co_await Connection::connect(target, context.ssh->options, std::move(check)));

    // 7–8. Authenticate by the session's one method, then the PTY shell.
    TARNOWICK_CO_CHECK(co_await authenticate(*connection, session, std::move(password)));
    TARNOWICK_CO_TRY(auto channel, co_await connection->open_shell("xterm-256color", request.cols, request.rows));

    // 9. The I/O task, waiting for the log hand-over.
    auto queue = std::make_shared<IoQueue>(io_queue_capacity);
    // One signal serves channel events, queued commands and the log hand-over, so the task can
    // wait in a single place. It is fetched here because the channel is moved away below.
    auto wake = channel->wake_signal();
    queue->set_listener([wake] { wake->notify(); });
    auto handover = std::make_shared<detail::LogHandover>(wake);
    detail::HandoverSender log_sender(handover);
    auto output = std::make_shared<detail::TerminalOutput>(context.app, "ssh-data-" + tab);
    detail::IoTaskInputs inputs{context.app,
                                tab,
                                std::move(channel),
                                queue,
                                context.ssh->connections,
                                context.sftp->registry,
                                handover,
                                attempt,
                                output};
    // The task starts before its entry is in the map; it carries its attempt id along with the
    // map. The lambda is mutable because it gives its inputs away, so it can run once.
    auto task = runtime::AbortHandle::spawn(runtime::executor(), [inputs = std::move(inputs)]() mutable {
        return detail::run_io_task(std::move(inputs));
    });
    SshConnection entry{queue, std::make_shared<runtime::Locked<std::shared_ptr<Connection>>>(std::move(connection)),
                        task, attempt, output};

    // 10. Register, unless a newer connect or a disconnect came in between.
    {
        // Stays locked from the check to the insertion. disconnect_ssh takes this lock before it
        // invalidates the slot, so it comes either before the check and is noticed, or after the
        // insertion and finds the entry.
        auto connections = co_await context.ssh->connections->lock();
        bool current = false;
        {
            auto registry = co_await context.sftp->registry->lock();
            current = registry->is_current(tab, attempt);
        }
        // The entry was never inserted, so the task and output are stopped through the local
        // copies and a newer attempt's entry is left alone.
        if (!current) {
            task.abort();
            output->close();
            co_return err(superseded_text);
        }
        if (auto it = connections->find(tab); it != connections->end()) detail::close_output(it->second);
        (*connections)[tab] = std::move(entry);
    }

    // 11. The session log, with log_refs held while it starts (at most the limit).
    ConnectResult result;
    std::optional<session_log::SessionLog> log;
    {
        // disconnect_ssh invalidates the slot before it erases the log reference. Either the check
        // below sees that, or the erase waits for this lock and removes the reference stored here.
        auto log_refs = co_await context.ssh->log_refs->lock();
        bool current = false;
        {
            auto registry = co_await context.sftp->registry->lock();
            current = registry->is_current(tab, attempt);
        }
        if (request.log_enabled && current) {
            std::optional<session_log::LogRef> previous;
            if (auto it = log_refs->find(tab); it != log_refs->end()) previous = it->second;
            // Shared with the worker, which may still be running after the wait below has ended;
            // the job captures copies for the same reason.
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            auto job = [log_dir = request.log_dir, previous, name = session.name, username = session.username,
                        host = session.host, port = session.port, width = log_width(request.cols),
                        cancel]() -> Result<Result<session_log::SessionLog>> {
                // The outer result is the worker's own failure; the inner one the log's.
                auto start = [&]() -> Result<session_log::SessionLog> {
                    TARNOWICK_TRY(auto home, session_log::home_dir());
                    TARNOWICK_TRY(auto dir, session_log::resolve_log_dir(log_dir, home));
                    // Looked at after the folder is resolved, which may block, and before the log
                    // is started. A cancel that comes later than this is not noticed.
                    if (cancel->load()) return err("cancelled");
                    session_log::LogSessionInfo info{name, username, host, port};
                    return session_log::start_log(dir, previous, info, width);
                };
                return Result<Result<session_log::SessionLog>>(start());
            };
            auto started = co_await runtime::with_timeout(
                runtime::spawn_blocking_abandonable("Session log", std::move(job)), context.ssh->log_start_limit);
            // Three layers: a value means the worker finished in time, the first ok() that it ran,
            // the second that the log started.
            if (started && started->ok() && started->value().ok()) {
                log.emplace(std::move(started->value()).value());
                (*log_refs)[tab] = log->log_ref();
                result.log_path = session_log::lossy_utf8(log->path());
            } else if (started && started->ok()) {
                result.log_error = started->value().error();
                // Without this, reveal_session_log would open the log of the tab's earlier
                // connection.
                log_refs->erase(tab);
            } else {
                cancel->store(true);
                result.log_error = log_not_responding_text;
                log_refs->erase(tab);
            }
        } else {
            log_refs->erase(tab);
        }
    }
    // Sent even when empty, since the I/O task waits for the hand-over. A log that failed does not
    // fail the connect; the result carries its text.
    log_sender.send(std::move(log));
    co_return result;
}

runtime::Task<Result<void>> ssh_write(SshContext context, std::string tab_id, std::string data_base64) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(context.store));
    auto bytes = crypto::base64_decode(data_base64);
    if (!bytes.ok()) co_return errf("Base64 decode: {}", bytes.error());
    std::shared_ptr<IoQueue> queue;
    {
        auto connections = co_await context.ssh->connections->lock();
        auto it = connections->find(tab_id);
        if (it == connections->end()) co_return errf("No connection for tab {}", tab_id);
        // Only the queue is taken out of the map. The send below may wait on a full queue, and
        // with the map locked that would hold up every other tab.
        queue = it->second.io_tx;
    }
    std::string data(bytes.value().begin(), bytes.value().end());
    if (!co_await queue->send(IoCmd::data(std::move(data)))) co_return err("Write channel closed: channel closed");
    co_return Result<void>();
}

runtime::Task<Result<void>> ssh_resize(SshContext context, std::string tab_id, std::uint32_t cols,
                                       std::uint32_t rows) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(context.store));
    std::shared_ptr<IoQueue> queue;
    {
        auto connections = co_await context.ssh->connections->lock();
        auto it = connections->find(tab_id);
        if (it == connections->end()) co_return errf("No connection for tab {}", tab_id);
        queue = it->second.io_tx;
    }
    // Input and size changes share one queue, so a resize keeps its place among the bytes typed
    // before and after it.
    if (!co_await queue->send(IoCmd::resize(cols, rows))) co_return err("Command channel closed: channel closed");
    co_return Result<void>();
}

runtime::Task<Result<void>> disconnect_ssh(SshContext context, std::string tab_id) {
    std::optional<SshConnection> removed;
    {
        auto connections = co_await context.ssh->connections->lock();
        {
            auto registry = co_await context.sftp->registry->lock();
            // Done even when the tab has no entry: a connect still under way then fails its
            // is_current check and does not register.
            registry->invalidate(tab_id, std::nullopt);
        }
        if (auto it = connections->find(tab_id); it != connections->end()) {
            // Moved out so that the task and the handle outlive the map entry and can be used once
            // the lock is released.
            removed = std::move(it->second);
            connections->erase(it);
            detail::close_output(*removed);
        }
    }
    if (removed) removed->task.abort();
    {
        auto log_refs = co_await context.ssh->log_refs->lock();
        log_refs->erase(tab_id);
    }
    if (removed) {
        // A remote tool may hold the handle; give up after the limit and never wait longer.
        auto done = std::make_shared<runtime::Notify>();
        auto given_up = std::make_shared<std::atomic<bool>>(false);
        // Runs on its own because the wait for the handle's lock has no limit. It shares ownership
        // of the handle, `done` and the flag, and so may outlive this call.
        runtime::spawn(send_disconnect(removed->handle, done, given_up));
        (void)co_await runtime::with_timeout(done->wait(), context.ssh->options.disconnect_timeout);
        given_up->store(true);
    }
    co_return Result<void>();
}

runtime::Task<Result<void>> reveal_session_log(SshContext context, std::string tab_id) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(context.store));
    std::string path;
    {
        auto log_refs = co_await context.ssh->log_refs->lock();
        auto it = log_refs->find(tab_id);
        if (it == log_refs->end()) co_return err("This tab has no session log.");
        path = it->second.path;
    }
    struct stat st {};
    // A missing file and a path that is now something else, such as a directory, give the same
    // answer.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return err("The session log file no longer exists.");
    co_return session_log::reveal_file(path);
}

}  // namespace tarnowick::ssh

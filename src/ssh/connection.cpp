// The connection's public operations; each becomes a request to the owner thread.
#include "ssh/connection.hpp"

#include "ssh/owner.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tarnowick::ssh {

using detail::async_op;
using detail::Completion;
using detail::Owner;
using detail::submit_void;

Connection::Connection(std::shared_ptr<detail::Core> core, ServerKey key)
    : core_(std::move(core)), server_key_(std::move(key)) {}

// The thread was detached in connect(), so nothing here waits for it. The wake descriptor lives in
// the shared core, not in this object.
Connection::~Connection() { core_->request_shutdown(); }

// Works in two stages. The owner thread connects and completes with the server's key; then `check`
// runs here, on the caller's side, and its verdict goes back to the owner as a request. One
// deadline spans both stages.
runtime::Task<Result<std::shared_ptr<Connection>>> Connection::connect(ConnectTarget target,
                                                                       ConnectionOptions options,
                                                                       HostKeyCheck check) {
    detail::init_libssh();
    (void)libssh_algorithms();
    auto core = std::make_shared<detail::Core>();
    // EFD_NONBLOCK makes a read of a zero counter return at once instead of blocking the thread;
    // EFD_CLOEXEC keeps the descriptor out of programs this process executes.
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wake_fd < 0) co_return errf("SSH connection failed: {}", std::strerror(errno));
    // Until the connection is handed out, leaving this coroutine (failure, cancellation)
    // stops the owner thread.
    struct StopOnExit {
        std::shared_ptr<detail::Core> core;
        bool armed = true;
        ~StopOnExit() {
            if (armed) core->request_shutdown();
        }
    } stop{core};

    auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    auto started = async_op<Result<ServerKey>>([&](Completion<Result<ServerKey>> done) {
        auto owner = std::make_unique<Owner>(core, target, options, std::move(done));
        // The Owner moves into the thread's lambda, so it is destroyed on the thread that ran it,
        // right after run() returns. The lambda is mutable because reset() changes the captured
        // pointer.
        std::thread([owner = std::move(owner)]() mutable {
            owner->run();
            owner.reset();
        }).detach();
    });
    // The owner enforces the deadline; this one only guards against a resolver that hangs.
    auto guarded = runtime::with_timeout(std::move(started), options.connect_timeout + std::chrono::seconds(2));
    auto key = co_await std::move(guarded);
    // Two layers: an empty optional means the guard ran out, while an error inside it comes from
    // the owner and is passed on unchanged.
    if (!key) co_return err("Connection timed out.");
    if (!key->ok()) co_return std::move(*key).error_value();

    // What the first stage left of the limit: with 90 s allowed and 20 s used, the check gets
    // about 70 s. With nothing left the check is not even started.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return err("Connection timed out.");
    std::optional<Result<bool>> decision;
    try {
        auto checking = check(key->value());
        auto limited = runtime::with_timeout(std::move(checking), left);
        decision = co_await std::move(limited);
    } catch (const std::exception& e) {
        // Kept as an error result instead of leaving here, so that the owner still gets its answer
        // below.
        decision = Result<bool>(errf("host key check failed: {}", e.what()));
    }
    // No answer is sent on this path; leaving the coroutine makes StopOnExit shut the owner down.
    if (!decision) co_return err("Connection timed out.");
    // A failed check counts as a refusal for the owner.
    bool accept = decision->ok() && decision->value();
    auto answer = submit_void(core, [accept](Owner& owner, Completion<Result<void>> done) {
        owner.answer_host_key(accept, std::move(done));
    });
    auto answered = co_await std::move(answer);
    // The check's own error is reported first: the owner was told only `false`, so its result
    // cannot carry this text.
    if (!decision->ok()) co_return errf("SSH connection failed: {}", decision->error());
    if (!answered.ok()) {
        // A failure text kept in the core takes precedence over the request's own error. The lock
        // is needed because the owner thread shares the core.
        std::lock_guard lock(core->mutex);
        if (!core->connect_failure.empty()) co_return err(core->connect_failure);
        co_return std::move(answered).error_value();
    }
    // From here on the Connection's destructor is what stops the owner thread.
    stop.armed = false;
    // The constructor is private, so std::make_shared cannot be used.
    co_return std::shared_ptr<Connection>(new Connection(core, key->value()));
}

runtime::Task<Result<void>> Connection::auth_password(crypto::SecretString password) {
    // Copies of the lambda share this one holder, so the password itself is not duplicated with
    // them.
    auto secret = std::make_shared<crypto::SecretString>(std::move(password));
    auto call = [secret](Owner& owner, Completion<Result<void>> done) {
        owner.auth_password(secret, std::move(done));
    };
    auto op = submit_void(core_, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Connection::auth_publickey(PrivateKey key) {
    // PrivateKey is move-only through its unique_ptr; the shared holder keeps the lambda copyable.
    auto holder = std::make_shared<PrivateKey>(std::move(key));
    auto call = [holder](Owner& owner, Completion<Result<void>> done) {
        owner.auth_publickey(holder, std::move(done));
    };
    auto op = submit_void(core_, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<std::unique_ptr<Channel>>> Connection::open_session() {
    auto ex = co_await asio::this_coro::executor;
    // A local reference, so that the core outlives a Connection dropped while this coroutine
    // waits.
    auto core = core_;
    co_return co_await async_op<Result<std::unique_ptr<Channel>>>(
        [&](Completion<Result<std::unique_ptr<Channel>>> done) {
            core->submit(detail::Request([ex, done](Owner* owner, const std::string& reason) {
                // A null owner means the request cannot be carried out; the caller is still
                // completed, with the reason as its error.
                if (owner == nullptr) {
                    done.complete(err(reason));
                } else {
                    owner->open_session(ex, done);
                }
            }));
        });
}

runtime::Task<Result<std::unique_ptr<Channel>>> Connection::open_shell(std::string term, std::uint32_t cols,
                                                                       std::uint32_t rows) {
    auto channel = co_await open_session();
    if (!channel.ok()) co_return errf("Channel open failed: {}", channel.error());
    // The size is clamped from below: a terminal reporting 0 x 0 is requested as 2 x 1.
    auto pty_request = channel.value()->request_pty(std::move(term), std::max<std::uint32_t>(cols, 2),
                                                    std::max<std::uint32_t>(rows, 1));
    auto pty = co_await std::move(pty_request);
    // libssh always asks for a reply; a refusal leaves the channel usable for the shell.
    if (!pty.ok() && !is_alive()) co_return errf("PTY request failed: {}", pty.error());
    auto shell = co_await channel.value()->request_shell();
    if (!shell.ok()) co_return errf("Shell request failed: {}", shell.error());
    co_return std::move(channel).value();
}

runtime::Task<Result<std::unique_ptr<Channel>>> Connection::open_subsystem(std::string name) {
    auto channel = co_await open_session();
    if (!channel.ok()) co_return std::move(channel).error_value();
    auto request = channel.value()->request_subsystem(std::move(name));
    auto started = co_await std::move(request);
    // Returning early drops the unique_ptr, which closes the channel opened above.
    if (!started.ok()) co_return std::move(started).error_value();
    co_return std::move(channel).value();
}

runtime::Task<void> Connection::disconnect() {
    auto op = submit_void(core_, [](Owner& owner, Completion<Result<void>> completion) {
        owner.disconnect(std::move(completion));
    });
    // Awaited but discarded: the caller resumes once the request has completed, whether or not it
    // succeeded.
    auto done = co_await std::move(op);
    (void)done;
}

bool Connection::is_alive() const { return core_->alive.load(); }

std::string Connection::end_reason() const { return core_->reason(); }

}  // namespace tarnowick::ssh

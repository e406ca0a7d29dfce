/*
 * Decides whether a server's host key is accepted, by looking it up among the known hosts and
 * asking the user when it is new or has changed. check_host_key() does the file work on the
 * blocking pool, queues a prompt under the host's id, emits an event and waits on a one-shot
 * reply. respond_host_key() carries the user's answer to that reply, possibly settling several
 * attempts at once. The waiting prompts are shared through HostKeyState and guarded by its mutex.
 * An accepted key is recorded before the check returns true.
 */
#include "ssh/host_keys.hpp"

#include "crypto/cipher.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>

namespace tarnowick::ssh {

namespace detail {

// One answer at most. The outcome lives in `state` rather than in the wake message, so an
// answer that races the time-out is never lost in the channel: whoever moves `state` away
// from pending first decides.
struct ReplyShared {
    // accepted and rejected come from send(), dropped from a sender that goes away unanswered,
    // closed from a receiver that gave up.
    enum : int { pending = 0, accepted = 1, rejected = 2, dropped = 3, closed = 4 };

    // The buffer of one keeps a wake-up that is sent before the receiver starts to wait. One is
    // enough, since only one change away from pending can succeed.
    explicit ReplyShared(asio::any_io_executor ex) : wake(std::move(ex), 1) {}

    std::atomic<int> state{pending};
    // Thread-safe, and its receive can be cancelled (time-out, connect time limit). Only a
    // wake-up: the bool is unused (asio 1.22 cannot build a channel of void(error_code)).
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
};

}  // namespace detail

// The reply held so far is dropped first, which wakes its receiver instead of leaving it to its
// time limit. Without the self-assignment test, drop() would discard the very reply being
// assigned.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        drop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ReplySender::~ReplySender() { drop(); }

// True only when this call settled the prompt. A second answer, or one after the receiver closed,
// changes nothing and returns false.
bool ReplySender::send(bool accepted) {
    if (!shared_) return false;
    int expected = detail::ReplyShared::pending;
    if (!shared_->state.compare_exchange_strong(
            expected, accepted ? detail::ReplyShared::accepted : detail::ReplyShared::rejected))
        return false;
    // Sent after the state is set, so a receiver that wakes finds the answer there.
    shared_->wake.try_send(asio::error_code(), true);
    return true;
}

// An unanswered sender that goes away ends the wait as a refusal. After a successful send() the
// exchange fails, so destroying the sender cannot overwrite the answer.
void ReplySender::drop() {
    if (!shared_) return;
    int expected = detail::ReplyShared::pending;
    if (shared_->state.compare_exchange_strong(expected, detail::ReplyShared::dropped))
        shared_->wake.try_send(asio::error_code(), true);
    shared_.reset();
}

// Returns true for accepted alone; a refusal, a dropped sender and the time limit all give false.
runtime::Task<bool> ReplyReceiver::wait(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto shared = shared_;
    // An answer that is already in skips the wait altogether.
    if (shared->state.load() == detail::ReplyShared::pending) {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        // as_tuple delivers errors as values, so whichever operation finishes first ends the
        // combined wait, without an exception.
        constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
        co_await (shared->wake.async_receive(token) || timer.async_wait(token));
    }
    // Which side woke does not matter, only the state does. Still pending: it becomes closed, and
    // a later send() returns false. Otherwise the failed exchange loads the real state into
    // `expected`, so an acceptance that arrives just as the timer fires still counts.
    int expected = detail::ReplyShared::pending;
    if (shared->state.compare_exchange_strong(expected, detail::ReplyShared::closed)) co_return false;
    co_return expected == detail::ReplyShared::accepted;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel(asio::any_io_executor ex) {
    auto shared = std::make_shared<detail::ReplyShared>(std::move(ex));
    return {ReplySender(shared), ReplyReceiver(shared)};
}

// Splits the prompts of one host by fingerprint, not by id alone. With A and B showing key F and C
// showing key G, an answer to A settles A and B and leaves C waiting.
Waiters take_waiters(std::vector<PendingHostKey> list, const std::optional<std::string>& prompt_id) {
    Waiters out;
    // Without an id the answer goes to all prompts in the list, whatever their fingerprints.
    if (!prompt_id) {
        out.answered = std::move(list);
        return out;
    }
    auto first = std::find_if(list.begin(), list.end(),
                              [&](const PendingHostKey& entry) { return entry.attempt_id == *prompt_id; });
    // An answer to a prompt that is no longer waiting settles nobody.
    if (first == list.end()) {
        out.remaining = std::move(list);
        return out;
    }
    // A copy, because the loop below moves the entry that `first` points to.
    const std::string fingerprint = first->fingerprint;
    for (auto& entry : list)
        (entry.fingerprint == fingerprint ? out.answered : out.remaining).push_back(std::move(entry));
    return out;
}

HostKeyState new_host_key_state() { return std::make_shared<HostKeyStateInner>(); }

HostKeyState new_host_key_state(std::chrono::milliseconds answer_limit) {
    return std::make_shared<HostKeyStateInner>(answer_limit);
}

bridge::OutJson HostKeyEvent::to_json() const {
    bridge::OutJson out = bridge::OutJson::object();
    out["attempt_id"] = attempt_id;
    out["host"] = host;
    out["port"] = port;
    out["key_type"] = key_type;
    out["fingerprint"] = fingerprint;
    out["status"] = status;
    // Absent old values are sent as null, so both keys are present for a new host too.
    out["old_fingerprint"] = old_fingerprint ? bridge::OutJson(*old_fingerprint) : bridge::OutJson(nullptr);
    out["old_key_type"] = old_key_type ? bridge::OutJson(*old_key_type) : bridge::OutJson(nullptr);
    return out;
}

namespace {

// Takes this prompt out of the waiting list on every way out of the check, the
// cancellation of its wait included.
class PromptRegistration {
public:
    PromptRegistration(HostKeyState state, std::string id, std::string prompt_id)
        : state_(std::move(state)), id_(std::move(id)), prompt_id_(std::move(prompt_id)) {}
    // respond_host_key() may have taken the entry out already; then nothing matches and nothing is
    // erased.
    ~PromptRegistration() {
        std::lock_guard lock(state_->mutex);
        auto it = state_->pending.find(id_);
        if (it == state_->pending.end()) return;
        std::erase_if(it->second, [&](const PendingHostKey& entry) { return entry.attempt_id == prompt_id_; });
        // Hosts without a waiting prompt leave no empty list behind.
        if (it->second.empty()) state_->pending.erase(it);
    }
    PromptRegistration(const PromptRegistration&) = delete;
    PromptRegistration& operator=(const PromptRegistration&) = delete;

private:
    HostKeyState state_;
    std::string id_;
    std::string prompt_id_;
};

HostKeyEvent make_event(const std::string& host, std::uint16_t port, const std::string& key_type,
                        const std::string& fingerprint, const HostLookup& lookup) {
    HostKeyEvent event;
    // A fresh id for each prompt tells apart several attempts at the same host.
    event.attempt_id = crypto::uuid_v4();
    event.host = host;
    event.port = port;
    event.key_type = key_type;
    event.fingerprint = fingerprint;
    if (lookup.status == HostStatus::Changed) {
        event.status = "changed";
        // `stored` is read only for Changed, where the lookup has to supply it.
        event.old_fingerprint = lookup.stored->fingerprint;
        event.old_key_type = lookup.stored->key_type;
    } else {
        event.status = "new";
    }
    return event;
}

// Raises the prompt and waits for its answer; the prompt is withdrawn however this ends.
runtime::Task<bool> ask_user(HostKeyState state, bridge::AppHandle app, std::string id, HostKeyEvent event) {
    auto channel = make_reply_channel(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state->mutex);
        // Queued before the event is emitted, so that even an immediate answer finds the entry.
        state->pending[id].push_back(PendingHostKey{event.attempt_id, event.fingerprint, std::move(channel.first)});
    }
    PromptRegistration registration(state, id, event.attempt_id);
    // A failure to raise the event leaves the wait to end by time.
    (void)app.emit(host_key_event_name, event.to_json());
    co_return co_await channel.second.wait(state->answer_limit);
}

}  // namespace

// A known key passes without a prompt. A refusal or a missing answer gives false, while errors
// come from reading or writing the known hosts.
runtime::Task<Result<bool>> check_host_key(HostKeyState state, bridge::AppHandle app, std::filesystem::path data_dir,
                                           std::string host, std::uint16_t port, std::string key_type,
                                           std::string fingerprint) {
    const std::string id = host_key_id(host, port);
    // g++ 12 frees the captures twice when a capturing lambda is built inside the co_await
    // expression, so the jobs are named locals.
    auto load = [data_dir] { return load_known_hosts(data_dir); };
    auto hosts = co_await runtime::spawn_blocking("Known hosts read", std::move(load));
    if (!hosts.ok()) co_return std::move(hosts).error_value();
    const HostLookup lookup = lookup_host_key(*hosts, id, fingerprint);
    if (lookup.status == HostStatus::Known) co_return true;

    const bool accepted = co_await ask_user(state, app, id, make_event(host, port, key_type, fingerprint, lookup));
    if (!accepted) co_return false;

    StoredHostKey entry{key_type, fingerprint, first_seen_text(std::chrono::system_clock::now())};
    // Captures copies, as the job runs on another thread and should not depend on this coroutine's
    // frame.
    auto record = [data_dir, id, entry] { return record_host_key(data_dir, id, entry); };
    auto recorded = co_await runtime::spawn_blocking("Known hosts write", std::move(record));
    // An accepted key that could not be recorded yields the write error, not true.
    if (!recorded.ok()) co_return std::move(recorded).error_value();
    co_return true;
}

void respond_host_key(HostKeyStateInner& state, const std::string& host, std::uint16_t port, bool accepted,
                      const std::optional<std::string>& attempt_id) {
    const std::string id = host_key_id(host, port);
    std::lock_guard lock(state.mutex);
    auto it = state.pending.find(id);
    if (it == state.pending.end()) return;
    // Taking the list out, splitting it and putting the rest back happen under one lock, so no
    // other thread sees the host without its remaining prompts.
    auto list = std::move(it->second);
    state.pending.erase(it);
    auto waiters = take_waiters(std::move(list), attempt_id);
    if (!waiters.remaining.empty()) state.pending.emplace(id, std::move(waiters.remaining));
    // A sender whose waiting side is gone just returns false.
    for (auto& entry : waiters.answered) entry.reply_tx.send(accepted);
}

runtime::Task<bridge::Reply> respond_host_key_command(HostKeyState state, bridge::Args args) {
    TARNOWICK_CO_TRY(auto host, args.required<std::string>("host"));
    TARNOWICK_CO_TRY(auto port, args.required<std::uint16_t>("port"));
    TARNOWICK_CO_TRY(auto accepted, args.required<bool>("accepted"));
    // When the id is absent, the answer applies to all prompts waiting for this host and port.
    TARNOWICK_CO_TRY(auto attempt_id, args.optional<std::string>("attemptId"));
    respond_host_key(*state, host, port, accepted, attempt_id);
    // The reply is null even if no prompt matched, so a late answer is not reported as an error.
    co_return bridge::OutJson(nullptr);
}

}  // namespace tarnowick::ssh

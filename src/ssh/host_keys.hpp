#pragma once
// Host-key verification: the policy (known key accepted, unknown or changed key asked
// about), the waiting prompts shared by every connection, the host-key-verify event and
// the answer that comes back through respond_host_key. The file itself is known_hosts.hpp.

#include "bridge/bridge.hpp"
#include "runtime/runtime.hpp"
#include "ssh/known_hosts.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnowick::ssh {

namespace detail {
struct ReplyShared;
}  // namespace detail

inline constexpr std::string_view host_key_event_name = "host-key-verify";
// How long a connection waits for the user's answer; no answer is a rejection.
inline constexpr std::chrono::milliseconds default_answer_limit{std::chrono::seconds(60)};

// The sending half of a one-shot answer (true = accept). Any thread. Dropping it without
// sending counts as a rejection for the waiting side.
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<detail::ReplyShared> shared) : shared_(std::move(shared)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender();

    // false when the waiting side is gone (timed out, cancelled) or an answer was sent.
    bool send(bool accepted);

private:
    void drop();
    std::shared_ptr<detail::ReplyShared> shared_;
};

// The receiving half.
class ReplyReceiver {
public:
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyShared> shared) : shared_(std::move(shared)) {}

    // Waits at most limit. The answer sent, or false after the limit, when the sender was
    // dropped, or when the wait is cancelled. Once it returns, later sends fail. Call once.
    runtime::Task<bool> wait(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<detail::ReplyShared> shared_;
};

// A new one-shot answer channel whose waiter runs on ex.
std::pair<ReplySender, ReplyReceiver> make_reply_channel(asio::any_io_executor ex);

// One open prompt. attempt_id is the prompt's own id (the event's attempt_id), not the
// connection attempt id.
struct PendingHostKey {
    std::string attempt_id;
    std::string fingerprint;
    ReplySender reply_tx;
};

struct Waiters {
    std::vector<PendingHostKey> answered;   // to be sent the answer now
    std::vector<PendingHostKey> remaining;  // still waiting
};

// Which prompts of one host key id an answer settles. No prompt id: all. A prompt id that
// no entry carries: none. Otherwise every entry with the fingerprint of the first entry
// carrying that id, whatever its own id. Both lists keep the input order.
Waiters take_waiters(std::vector<PendingHostKey> list, const std::optional<std::string>& prompt_id);

// The shared host-key state: the waiting prompts by host key id, in the order raised.
// The mutex is held only for short list updates, never across a wait, so the check's
// clean-up can run even when its wait is cancelled.
struct HostKeyStateInner {
    explicit HostKeyStateInner(std::chrono::milliseconds answer_limit = default_answer_limit)
        : answer_limit(answer_limit) {}

    const std::chrono::milliseconds answer_limit;
    std::mutex mutex;
    std::map<std::string, std::vector<PendingHostKey>> pending;
};
using HostKeyState = std::shared_ptr<HostKeyStateInner>;

HostKeyState new_host_key_state();
// Test seam: a shorter wait for the answer.
HostKeyState new_host_key_state(std::chrono::milliseconds answer_limit);

// The payload of host-key-verify.
struct HostKeyEvent {
    std::string attempt_id;
    std::string host;
    std::uint16_t port = 0;
    std::string key_type;
    std::string fingerprint;
    std::string status;  // "new" or "changed"
    std::optional<std::string> old_fingerprint;
    std::optional<std::string> old_key_type;

    // Members in the order above; absent old values as null.
    bridge::OutJson to_json() const;
};

// The host-key check of one connection, for the key the server presented. Runs on the
// caller's executor. true: accept (a known key, or one the user accepted, which is then
// recorded); false: reject (the user said no, or no answer within the state's limit).
// Errors: the load error of known_hosts.json (no prompt is raised) or the record error
// after an acceptance (the key is then not trusted). Cancelling the wait (the connect
// time limit) rejects and withdraws the prompt.
runtime::Task<Result<bool>> check_host_key(HostKeyState state, bridge::AppHandle app, std::filesystem::path data_dir,
                                           std::string host, std::uint16_t port, std::string key_type,
                                           std::string fingerprint);

// The body of respond_host_key: sends accepted to the prompts take_waiters picks for the
// host key id of host and port. Nothing waiting, or an unknown prompt id: nothing happens.
void respond_host_key(HostKeyStateInner& state, const std::string& host, std::uint16_t port, bool accepted,
                      const std::optional<std::string>& attempt_id);

// The command respond_host_key: the state (decoded first), then host, port (u16),
// accepted and the optional attemptId; result null.
runtime::Task<bridge::Reply> respond_host_key_command(HostKeyState state, bridge::Args args);

}  // namespace tarnowick::ssh

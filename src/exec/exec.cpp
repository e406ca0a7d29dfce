/*
 * Runs a command on an SSH channel and boils its output down to one string or one error. Both
 * entry points start the command through a shared helper, the second also sending input and then
 * EOF, and hand the channel to a loop that gathers events until the command is over or time runs
 * out. That loop passes both byte buffers and the exit outcome to a pure function that words the
 * result. Successful output must be strict UTF-8, while bytes quoted in an error are decoded
 * lossily, so garbled text cannot hide the failure.
 */
#include "exec/exec.hpp"

#include "crypto/utf8.hpp"

#include <algorithm>

namespace tarnowick::exec {

namespace detail {

namespace {

constexpr const char* replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at i, or 0 with `bad` set to the length of the
// maximal ill-formed subpart there.
std::size_t sequence_at(const std::string& s, std::size_t i, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            // The k bytes up to the end were well formed so far, so they count as one subpart. On
            // failure bad is at least 1, which keeps the callers' loops moving.
            bad = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            bad = k;
            return 0;
        }
    }
    return len;
}

// Strips the length bits and joins the six-bit payloads: E2 80 83 gives 0x2000 + 0 + 3 = U+2003.
// Nothing is validated here; i and len must come from sequence_at.
std::uint32_t code_point(const std::string& s, std::size_t i, std::size_t len) {
    auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// The Unicode White_Space property.
bool is_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

// Each ill-formed subpart becomes one replacement character, not one per byte: E2 82 41 yields
// U+FFFD and then "A", because the first two bytes fail together.
std::string decode_lossy(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (len == 0) {
            out += replacement;
            i += bad;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

// One forward pass finds both ends: begin moves past leading white space, and end moves behind
// each character that is not white space. For " a b " begin stops at 1 and end at 4, so the inner
// space stays. Expects valid UTF-8, which decode_lossy provides.
std::string trim(const std::string& text) {
    // Scalar boundaries of valid UTF-8 text.
    std::size_t begin = 0, end = text.size();
    std::size_t i = 0;
    bool leading = true;
    while (i < text.size()) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(text, i, bad);
        if (len == 0) len = bad;
        bool space = len > 0 && is_space(code_point(text, i, std::max<std::size_t>(len, 1)));
        if (leading) {
            if (space) {
                begin = i + len;
            } else {
                leading = false;
            }
        }
        if (!space) end = i + len;
        i += len;
    }
    if (leading) return {};
    return text.substr(begin, end - begin);
}

// Counts whole sequences rather than bytes, so the cut never splits a character; 500 characters
// may take up to 2000 bytes.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < count) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(text, i, bad);
        i += len == 0 ? bad : len;
        ++n;
    }
    return text.substr(0, i);
}

}  // namespace detail

namespace {

// Detail shown after a failure: trimmed stderr, else the start of trimmed stdout.
std::string failure_detail(const std::string& stdout_bytes, const std::string& stderr_bytes) {
    // Decoding comes before trimming because trim works on valid UTF-8. Standard error is quoted
    // in full; only the standard output fallback is shortened.
    auto err_text = detail::trim(detail::decode_lossy(stderr_bytes));
    if (!err_text.empty()) return err_text;
    return detail::first_chars(detail::trim(detail::decode_lossy(stdout_bytes)), 500);
}

std::string timed_out(const std::string& stderr_bytes) {
    auto text = detail::trim(detail::decode_lossy(stderr_bytes));
    if (text.empty()) return "Command timed out";
    return "Command timed out: " + text;
}

}  // namespace

// A missing exit status counts as success, since a channel may close, or go quiet after EOF,
// without sending one. Success returns standard output untrimmed and drops standard error. For a
// failure, status 2 with "no such file\n" on standard error gives "Command exited with status 2:
// no such file".
Result<std::string> finish(const std::string& stdout_bytes, const std::string& stderr_bytes,
                           const ExitOutcome& outcome) {
    std::string message;
    if (std::holds_alternative<std::monostate>(outcome) ||
        (std::holds_alternative<std::uint32_t>(outcome) && std::get<std::uint32_t>(outcome) == 0)) {
        auto valid = crypto::check_utf8(stdout_bytes);
        if (!valid.ok()) return errf("Invalid UTF-8 in command output: {}", valid.error());
        return stdout_bytes;
    }
    if (std::holds_alternative<std::uint32_t>(outcome)) {
        message = fmt::format("Command exited with status {}", std::get<std::uint32_t>(outcome));
    } else {
        message = fmt::format("Command terminated by signal {}", std::get<std::string>(outcome));
    }
    auto detail_text = failure_detail(stdout_bytes, stderr_bytes);
    if (detail_text.empty()) return err(message);
    return errf("{}: {}", message, detail_text);
}

runtime::Task<Result<std::string>> collect_output(ssh::Channel& channel, CollectLimits limits) {
    using Clock = std::chrono::steady_clock;
    using Kind = ssh::ChannelEvent::Kind;
    std::string out, errs;
    bool eof = false;
    ExitOutcome outcome;
    // The clock starts here, so opening the channel, starting the command and writing its input do
    // not count against the deadline.
    const auto deadline = Clock::now() + limits.deadline;
    std::optional<Clock::time_point> grace;

    for (;;) {
        auto until = grace ? std::min(deadline, *grace) : deadline;
        auto event = co_await channel.next_event_until(until);
        auto now = Clock::now();
        if (!event) {
            // No event means the wait ran out. Before the deadline that was the grace period, and
            // what has arrived is the result. At the deadline it is a timeout even if the exit
            // status is known: with the default limits, a status at 29 s sets the grace to 31 s,
            // but the wait ends at 30 s with an error.
            if ((eof || !std::holds_alternative<std::monostate>(outcome)) && now < deadline) {
                co_return finish(out, errs, outcome);
            }
            co_return err(timed_out(errs));
        }
        switch (event->kind) {
            case Kind::Data:
            case Kind::ExtendedData: {
                auto& target = event->kind == Kind::Data ? out : errs;
                // Checked before appending, so the two buffers together never exceed the limit;
                // reaching it exactly is allowed.
                if (out.size() + errs.size() + event->bytes.size() > limits.max_output_bytes) {
                    co_return err("Command output exceeded 10 MB limit");
                }
                target += event->bytes;
                // Output that follows an exit message restarts the grace period, so a slow tail is
                // not cut off. The continue skips the code below the switch, so output alone never
                // starts one.
                if (grace) grace = now + limits.grace;
                continue;
            }
            case Kind::Eof:
                eof = true;
                break;
            case Kind::ExitStatus:
                outcome = event->exit_status;
                break;
            case Kind::ExitSignal:
                outcome = event->text;
                break;
            case Kind::Closed:
                co_return finish(out, errs, outcome);
            case Kind::Failed:
                // The connection ended under the command: its output may be cut short.
                co_return errf("Connection lost: {}", event->text);
        }
        // With both EOF and an outcome there is nothing left to wait for, as SSH allows no data
        // after EOF. The channel need not close first.
        if (eof && !std::holds_alternative<std::monostate>(outcome)) co_return finish(out, errs, outcome);
        // The first EOF or exit message starts the grace period; a repeated one does not extend
        // it.
        if (!grace) grace = now + limits.grace;
    }
}

namespace {

// Opens a session and starts the command on it. The caller receives ownership of the channel; if
// the exec request fails, the channel is released here.
runtime::Task<Result<std::unique_ptr<ssh::Channel>>> start(std::shared_ptr<ssh::Connection> handle,
                                                            std::string command) {
    auto channel = co_await handle->open_session();
    if (!channel.ok()) co_return errf("Failed to open exec channel: {}", channel.error());
    auto request = channel.value()->request_exec(std::move(command));
    auto started = co_await std::move(request);
    if (!started.ok()) co_return errf("Failed to exec command: {}", started.error());
    co_return std::move(channel).value();
}

}  // namespace

runtime::Task<Result<std::string>> ssh_exec(std::shared_ptr<ssh::Connection> handle, std::string command,
                                            CollectLimits limits) {
    auto starting = start(std::move(handle), std::move(command));
    auto channel = co_await std::move(starting);
    if (!channel.ok()) co_return std::move(channel).error_value();
    // collect_output only borrows the channel, so it is awaited here, while this coroutine's frame
    // still owns it. Returning the task unawaited would leave it with a dangling reference.
    co_return co_await collect_output(*channel.value(), limits);
}

runtime::Task<Result<std::string>> ssh_exec_with_stdin(std::shared_ptr<ssh::Connection> handle,
                                                       std::string command, std::string input,
                                                       CollectLimits limits) {
    auto starting = start(std::move(handle), std::move(command));
    auto channel = co_await std::move(starting);
    if (!channel.ok()) co_return std::move(channel).error_value();
    auto writing = channel.value()->write(std::move(input));
    auto written = co_await std::move(writing);
    if (!written.ok()) co_return errf("Failed to write stdin data: {}", written.error());
    // Commands that read their input to the end, such as cat, would otherwise keep waiting until
    // the deadline.
    auto eof = co_await channel.value()->send_eof();
    if (!eof.ok()) co_return errf("Failed to send EOF: {}", eof.error());
    co_return co_await collect_output(*channel.value(), limits);
}

}  // namespace tarnowick::exec

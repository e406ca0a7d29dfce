#pragma once
// Runs one command on a tab's SSH connection next to its shell and turns what it printed
// into one result: its standard output, or one error text. Keeps no state between calls;
// the caller holds the connection handle's lock for the whole call.

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "ssh/connection.hpp"
#include "ssh/ssh.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tarnowick::exec {

// None, an exit status, or a signal name (without "SIG").
using ExitOutcome = std::variant<std::monostate, std::uint32_t, std::string>;

// The limits of one collection. Fixed in production; tests shorten the durations.
struct CollectLimits {
    std::chrono::milliseconds deadline{std::chrono::seconds(30)};  // from the start, never moves
    std::chrono::milliseconds grace{std::chrono::seconds(2)};      // after EOF or an exit message
    std::size_t max_output_bytes = 10485760;                        // stdout and stderr together
};

// The command's stdout as text, or the error; failure texts are the module's own plus
// "Failed to open exec channel: ..." and "Failed to exec command: ...".
runtime::Task<Result<std::string>> ssh_exec(std::shared_ptr<ssh::Connection> handle, std::string command,
                                            CollectLimits limits = {});
// As ssh_exec, with `input` as the command's standard input (then end-of-file).
runtime::Task<Result<std::string>> ssh_exec_with_stdin(std::shared_ptr<ssh::Connection> handle,
                                                       std::string command, std::string input,
                                                       CollectLimits limits = {});

// The caller side of the protocol above: looks up the tab's live connection and calls
// run(connection) with the connection handle locked until run has finished, so the remote
// tools of one tab run one after another. The lock is released before the caller parses.
// "No SSH connection for tab {}" when the tab has none.
template <typename Run>
runtime::Task<Result<std::string>> on_tab(std::shared_ptr<ssh::SshManager> ssh, std::string tab, Run run) {
    auto handle = co_await ssh->get_handle(tab);
    if (!handle) co_return errf("No SSH connection for tab {}", tab);
    auto connection = co_await (*handle)->lock();
    auto running = run(*connection);
    co_return co_await std::move(running);
}

// Collects from a channel on which the command was started. The channel is borrowed for
// the call. A connection that ends before the channel closes is an error, never a
// truncated success.
runtime::Task<Result<std::string>> collect_output(ssh::Channel& channel, CollectLimits limits = {});

// Turns the collected bytes and the outcome into the result. Pure.
Result<std::string> finish(const std::string& stdout_bytes, const std::string& stderr_bytes,
                           const ExitOutcome& outcome);

namespace detail {
// UTF-8 decoded with U+FFFD for each maximal ill-formed subpart.
std::string decode_lossy(const std::string& bytes);
// Unicode white space trimmed at both ends.
std::string trim(const std::string& text);
// At most `count` Unicode scalar values of valid UTF-8.
std::string first_chars(const std::string& text, std::size_t count);
}  // namespace detail

}  // namespace tarnowick::exec

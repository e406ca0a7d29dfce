#include "process/process.hpp"

#include "exec/exec.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnowick::process {

namespace {

constexpr std::array<std::string_view, 15> allowed_signals = {
    "TERM", "KILL", "HUP", "INT", "QUIT", "STOP", "CONT", "1", "2", "3", "9", "15", "17", "19", "23"};

// pid 0 would signal the remote shell's whole process group, and a value of 2^31 or more
// reads as -1 in a kill that casts it: every process of the user, its SSH session too.
constexpr std::uint32_t max_pid = 2147483647;

}  // namespace

runtime::Task<Result<std::vector<ProcessEntry>>> process_list(session_store::StoreHandle store,
                                                              std::shared_ptr<ssh::SshManager> ssh,
                                                              std::string tab_id) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked_passive(std::move(store)));
    auto listing = co_await exec::on_tab(std::move(ssh), std::move(tab_id), [](std::shared_ptr<ssh::Connection> c) {
        return exec::ssh_exec(std::move(c), "ps aux --sort=-%cpu 2>/dev/null || ps aux");
    });
    if (!listing.ok()) co_return std::move(listing).error_value();
    co_return parse_ps_output(listing.value());
}

runtime::Task<Result<std::string>> process_kill(session_store::StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                                std::string tab_id, std::uint32_t pid, std::string signal) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(std::move(store)));
    if (std::find(allowed_signals.begin(), allowed_signals.end(), signal) == allowed_signals.end()) {
        co_return errf("Invalid signal: {}", signal);
    }
    if (pid < 1 || pid > max_pid) co_return errf("Invalid PID: {}", pid);
    // Only a listed signal and the decimal pid reach the command line.
    auto run = [command = fmt::format("kill -{} {}", signal, pid)](std::shared_ptr<ssh::Connection> c) {
        return exec::ssh_exec(std::move(c), command);
    };
    auto sent = co_await exec::on_tab(std::move(ssh), std::move(tab_id), std::move(run));
    if (!sent.ok()) co_return std::move(sent).error_value();
    co_return fmt::format("Signal {} sent to process {}", signal, pid);
}

}  // namespace tarnowick::process

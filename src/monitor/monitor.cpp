/*
 * Collects one metrics snapshot for a tab. The store gate comes first, so a store that fails it
 * ends the call before the tab is looked up. Then on_tab hands a connection to run_script, and
 * parse_metrics reads the text that comes back. An error from the gate, the tab or the parser is
 * passed on unchanged.
 */
#include "monitor/monitor.hpp"

#include "exec/exec.hpp"

namespace tarnowick::monitor {

namespace {

runtime::Task<Result<std::string>> run_script(std::shared_ptr<ssh::Connection> connection,
                                              std::chrono::milliseconds limit) {
    auto limited = runtime::with_timeout(exec::ssh_exec(std::move(connection), std::string(script)), limit);
    auto output = co_await std::move(limited);
    // Two outcomes are nested here: a false output means the limit ran out, while a failure of the
    // command itself sits in the inner Result and leaves through the next line.
    if (!output) co_return err("Timed out collecting system metrics");
    co_return std::move(*output);
}

}  // namespace

runtime::Task<Result<SystemMetrics>> monitor_collect_within(session_store::StoreHandle store,
                                                            std::shared_ptr<ssh::SshManager> ssh, std::string tab_id,
                                                            std::chrono::milliseconds limit) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked_passive(std::move(store)));
    // The limit starts once the handle is locked, inside on_tab.
    auto output = co_await exec::on_tab(std::move(ssh), std::move(tab_id), [limit](std::shared_ptr<ssh::Connection> c) {
        return run_script(std::move(c), limit);
    });
    if (!output.ok()) co_return std::move(output).error_value();
    co_return parse_metrics(output.value());
}

runtime::Task<Result<SystemMetrics>> monitor_collect(session_store::StoreHandle store,
                                                     std::shared_ptr<ssh::SshManager> ssh, std::string tab_id) {
    return monitor_collect_within(std::move(store), std::move(ssh), std::move(tab_id), script_limit);
}

}  // namespace tarnowick::monitor

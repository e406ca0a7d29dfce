#include "command_table.hpp"

#include "session_log/session_log.hpp"

namespace tarnowick {

void register_commands(bridge::CommandTable& table, const AppState& state, const bridge::AppHandle& app) {
    (void)app;

    table.add("take_startup_notices_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        (void)args;
        co_return bridge::to_reply(co_await session_store::take_startup_notices_cmd(store));
    });

    table.add("respond_host_key", [host_keys = state.host_keys](bridge::Args args) {
        return ssh::respond_host_key_command(host_keys, std::move(args));
    });

    table.add("default_session_logs_dir", [](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(session_log::default_session_logs_dir_cmd());
    });
}

}  // namespace tarnowick

#include "command_table.hpp"

#include "session_log/session_log.hpp"

namespace tarnowick {

void register_commands(bridge::CommandTable& table, const AppState& state, const bridge::AppHandle& app) {
    (void)state;
    (void)app;

    table.add("default_session_logs_dir", [](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(session_log::default_session_logs_dir_cmd());
    });
}

}  // namespace tarnowick

#include "command_table.hpp"

namespace tarnowick {

void register_commands(bridge::CommandTable& table, const AppState& state, const bridge::AppHandle& app) {
    (void)table;
    (void)state;
    (void)app;
}

}  // namespace tarnowick

#pragma once
// The program's commands, each bound to the shared state it receives.

#include "app_state.hpp"
#include "bridge/bridge.hpp"

namespace tarnowick {

// Registers every command of the program on table. app is the handle through which
// commands emit events.
void register_commands(bridge::CommandTable& table, const AppState& state, const bridge::AppHandle& app);

}  // namespace tarnowick

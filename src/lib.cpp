#include "lib.hpp"

#include "app_state.hpp"
#include "command_table.hpp"

namespace tarnowick {

void run() {
    AppState state;
    // The order is part of start-up: the store reads its files before anything else exists.
    state.store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    state.ssh = std::make_shared<ssh::SshManager>();
    state.sftp = std::make_shared<sftp::SftpManager>();
    state.host_keys = ssh::new_host_key_state();
    state.ai = std::make_shared<ai::AiManager>();

    bridge::CommandTable table;
    register_commands(table, state, bridge::AppHandle());
}

}  // namespace tarnowick

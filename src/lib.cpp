#include "lib.hpp"

#include "app_state.hpp"
#include "command_table.hpp"
#include "shell/shell.hpp"

namespace tarnowick {

void run() {
    shell::tune_page_engine();
    AppState state;
    // The order is part of start-up: the store reads its files before anything else exists.
    state.store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    if (auto limit = shell::test_idle_limit()) state.store->try_lock().value()->idle_limit = *limit;
    state.ssh = std::make_shared<ssh::SshManager>();
    state.sftp = std::make_shared<sftp::SftpManager>();
    state.host_keys = ssh::new_host_key_state();
    state.ai = std::make_shared<ai::AiManager>();

    // Held for the life of the process, like the state: the process ends inside the loop.
    auto* table = new bridge::CommandTable();
    auto delivery = shell::create_delivery();
    register_commands(*table, state, bridge::AppHandle(delivery));
    shell::run(*table, std::move(delivery));
}

}  // namespace tarnowick

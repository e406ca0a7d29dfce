#pragma once
// The five shared objects that run() builds before the window exists. Commands receive
// them from here; none is ever destroyed.

#include "ai/ai.hpp"
#include "runtime/runtime.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"

#include <memory>

namespace tarnowick {

using StoreHandle = std::shared_ptr<runtime::Locked<session_store::SessionStore>>;

struct AppState {
    StoreHandle store;
    std::shared_ptr<ssh::SshManager> ssh;
    std::shared_ptr<sftp::SftpManager> sftp;
    ssh::HostKeyState host_keys;
    std::shared_ptr<ai::AiManager> ai;
};

}  // namespace tarnowick

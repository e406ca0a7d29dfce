#pragma once
// SSH terminal sessions: the connection registry and the host-key state.

#include <memory>

namespace tarnowick::ssh {

// The registry of live terminal connections, one per tab.
class SshManager {
public:
    SshManager() = default;
};

// What the host-key prompts share: the waiting prompts and the known-hosts file lock.
struct HostKeyStateInner {};
using HostKeyState = std::shared_ptr<HostKeyStateInner>;

inline HostKeyState new_host_key_state() { return std::make_shared<HostKeyStateInner>(); }

}  // namespace tarnowick::ssh

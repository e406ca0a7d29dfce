#pragma once
// SSH terminal sessions: the connection registry and the host-key state.

#include "ssh/connection.hpp"
#include "ssh/host_keys.hpp"

#include <memory>

namespace tarnowick::ssh {

// The registry of live terminal connections, one per tab.
class SshManager {
public:
    SshManager() = default;
};

}  // namespace tarnowick::ssh

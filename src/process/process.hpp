#pragma once
// The processes of the server behind a terminal tab, and signals to one of them, on the
// tab's own connection next to its shell.

#include "process/ps_parse.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "session_store/session_store.hpp"
#include "ssh/ssh.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarnowick::process {

// One "ps aux" snapshot, busiest first. A periodic poll: passes the vault gate without
// keeping the vault awake.
runtime::Task<Result<std::vector<ProcessEntry>>> process_list(session_store::StoreHandle store,
                                                              std::shared_ptr<ssh::SshManager> ssh,
                                                              std::string tab_id);

// "kill -{signal} {pid}" for a signal of the fixed list and a pid from 1 to 2147483647;
// both are checked before the connection is looked up ("Invalid signal: {}",
// "Invalid PID: {}"). Replies "Signal {} sent to process {}".
runtime::Task<Result<std::string>> process_kill(session_store::StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                                std::string tab_id, std::uint32_t pid, std::string signal);

}  // namespace tarnowick::process

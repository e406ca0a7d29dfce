#pragma once
// A snapshot of the server behind a terminal tab (CPU, memory, disks, load, uptime, host,
// kernel, process count), gathered by one script on the tab's own connection.

#include "monitor/metrics_parse.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "session_store/session_store.hpp"
#include "ssh/ssh.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace tarnowick::monitor {

// How long the script may run once the connection is ours; waiting behind another tool of
// the tab does not count. Tests shorten it.
inline constexpr std::chrono::milliseconds script_limit{15000};

// A periodic poll: passes the vault gate without keeping the vault awake. Fails with
// "Timed out collecting system metrics" when the script outlives script_limit (its channel
// is dropped), or with the executor's or the parser's text.
runtime::Task<Result<SystemMetrics>> monitor_collect(session_store::StoreHandle store,
                                                     std::shared_ptr<ssh::SshManager> ssh, std::string tab_id);
// The same with another limit.
runtime::Task<Result<SystemMetrics>> monitor_collect_within(session_store::StoreHandle store,
                                                            std::shared_ptr<ssh::SshManager> ssh, std::string tab_id,
                                                            std::chrono::milliseconds limit);

}  // namespace tarnowick::monitor

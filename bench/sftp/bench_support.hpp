#pragma once
// What the SFTP benchmarks share: running a task from main, medians, and one batch of
// OpenSSH's own sftp client against the fixture's sshd.

#include "runtime/runtime.hpp"

#include "../../tests/fixtures/pool_task.hpp"
#include "../../tests/fixtures/sshd.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnowick::bench {

using Clock = std::chrono::steady_clock;

template <typename T>
T run(runtime::Task<T> task) {
    return test::start_on_pool(std::move(task)).get();
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds for the whole `sftp -b batch` process: start, key exchange, authentication and
// the batch.
// port: another way to the same server (a relay); 0 for the server's own port.
inline double openssh_batch(const test::Sshd& sshd, const std::filesystem::path& batch, std::uint16_t port = 0) {
    std::string cmd = "sftp -q -b '" + batch.string() + "' -i '" + sshd.client_key("ed25519").string() +
                      "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -P " +
                      std::to_string(port != 0 ? port : sshd.port()) + " " + sshd.user() + "@127.0.0.1 >/dev/null 2>&1";
    auto started = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sftp failed: " + cmd);
    return seconds_since(started);
}

}  // namespace tarnowick::bench

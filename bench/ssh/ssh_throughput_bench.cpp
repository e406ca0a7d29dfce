// Throughput of remote command output through our connection (TCP no-delay on and off) and
// through OpenSSH's ssh client, against the same sshd on loopback. Prints MB/s and the
// ratio. Needs root (the sshd fixture). Usage: ssh_throughput_bench [megabytes]
#include "ssh/connection.hpp"

#include "../../tests/fixtures/pool_task.hpp"
#include "../../tests/fixtures/login.hpp"
#include "../../tests/fixtures/sshd.hpp"

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <future>
#include <iostream>

using namespace tarnowick;

namespace {

template <typename T>
T run(runtime::Task<T> task) {
    return test::start_on_pool(std::move(task)).get();
}

// Seconds to receive `bytes` of output of `head -c` on an exec channel.
double ours(const test::Sshd& sshd, std::size_t bytes, bool nodelay) {
    ssh::ConnectionOptions options;
    options.tcp_nodelay = nodelay;
    auto connection = run(test::password_login(sshd.port(), sshd.user(), sshd.password(), options));
    if (!connection.ok()) throw std::runtime_error(connection.error());
    auto channel = run(connection.value()->open_session());
    if (!channel.ok()) throw std::runtime_error(channel.error());
    auto& ch = *channel.value();
    auto started = std::chrono::steady_clock::now();
    if (!run(ch.request_exec("head -c " + std::to_string(bytes) + " /dev/zero")).ok()) throw std::runtime_error("exec");
    auto got = run([](ssh::Channel& ch) -> runtime::Task<std::size_t> {
        std::size_t n = 0;
        for (;;) {
            auto event = co_await ch.next_event();
            if (event.kind == ssh::ChannelEvent::Kind::Data) n += event.bytes.size();
            if (event.kind == ssh::ChannelEvent::Kind::Closed || event.kind == ssh::ChannelEvent::Kind::Failed) break;
        }
        co_return n;
    }(ch));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (got != bytes) throw std::runtime_error("short read");
    return seconds;
}

// Median round trip of one keystroke echoed by `cat`, in milliseconds, while the
// previous echo may still be unacknowledged: where Nagle and delayed ACKs meet.
double echo_ms(const test::Sshd& sshd, bool nodelay) {
    ssh::ConnectionOptions options;
    options.tcp_nodelay = nodelay;
    auto connection = run(test::password_login(sshd.port(), sshd.user(), sshd.password(), options));
    if (!connection.ok()) throw std::runtime_error(connection.error());
    auto channel = run(connection.value()->open_session());
    if (!channel.ok() || !run(channel.value()->request_exec("cat")).ok()) throw std::runtime_error("exec");
    auto& ch = *channel.value();
    std::vector<double> samples;
    for (int i = 0; i < 200; ++i) {
        auto started = std::chrono::steady_clock::now();
        if (!run(ch.write("k")).ok()) throw std::runtime_error("write");
        auto event = run(ch.next_event());
        if (event.kind != ssh::ChannelEvent::Kind::Data) throw std::runtime_error("no echo");
        samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double openssh(const test::Sshd& sshd, std::size_t bytes) {
    std::string cmd = "ssh -q -i '" + sshd.client_key("ed25519").string() +
                      "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -p " +
                      std::to_string(sshd.port()) + " " + sshd.user() + "@127.0.0.1 'head -c " +
                      std::to_string(bytes) + " /dev/zero' > /dev/null";
    auto started = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
    std::size_t bytes = megabytes * 1000 * 1000;
    try {
        test::Sshd sshd;
        double on = ours(sshd, bytes, true);
        double off = ours(sshd, bytes, false);
        double peer = openssh(sshd, bytes);
        double echo_on = echo_ms(sshd, true);
        double echo_off = echo_ms(sshd, false);
        auto rate = [&](double s) { return bytes / s / 1e6; };
        std::printf("ours, no-delay on:  %8.1f MB/s\n", rate(on));
        std::printf("ours, no-delay off: %8.1f MB/s\n", rate(off));
        std::printf("OpenSSH ssh:        %8.1f MB/s (connect included)\n", rate(peer));
        std::printf("ratio ours(on)/ssh: %8.2f\n", rate(on) / rate(peer));
        std::printf("echo median, no-delay on:  %6.3f ms\n", echo_on);
        std::printf("echo median, no-delay off: %6.3f ms\n", echo_off);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

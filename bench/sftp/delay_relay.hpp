/*
 * Listens on a port the kernel picks, opens one connection to the target for each client, and
 * joins the two sockets with a pipe per direction. In a pipe, a reader thread queues chunks with
 * their due times and a writer thread sends them, with a mutex and a condition variable between
 * them. An end of input travels through the queue behind the data, so one direction can finish
 * while the other goes on. Each connection costs four threads, which are joined only in the
 * destructor, after the acceptor that adds them has ended.
 */
#pragma once
// A TCP relay on 127.0.0.1 that holds every chunk for a fixed delay in each direction, for
// benchmarks at a real round-trip time where the kernel offers no netem. Bandwidth is not
// limited: a chunk goes on as soon as its delay has passed. Stopped (threads joined,
// sockets closed) when it goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnowick::bench {

class DelayRelay {
public:
    DelayRelay(std::uint16_t target_port, std::chrono::milliseconds delay) : target_(target_port), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Port 0 lets the kernel choose a free port, and getsockname reads it back for port().
        sockaddr_in addr = loopback(0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the thread uses listener_ and the other members at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DelayRelay() {
        // The shutdown that follows wakes an acceptor blocked in accept4. Once it is joined
        // nothing adds to the lists, so threads_ and fds_ can be walked without the mutex.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::vector<std::shared_ptr<Pipe>> pipes;
        {
            std::lock_guard lock(mutex_);
            pipes = pipes_;
        }
        for (auto& p : pipes) p->stop();
        for (auto& t : threads_) t.join();
        // Closed after the joins, so no pipe thread can still be using a descriptor whose number
        // the kernel hands out again.
        for (int fd : fds_) ::close(fd);
    }
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    std::uint16_t port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;
    // Bytes held at most per direction: far above what a 25 ms delay needs at loopback speed.
    static constexpr std::size_t max_held_bytes = 64 * 1024 * 1024;

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    // One direction: a reader that stamps what arrives, a writer that sends it when due.
    struct Pipe {
        // Not owned: the pipe of the other direction uses the same two sockets, and the relay
        // closes them through fds_.
        int from, to;
        std::chrono::milliseconds delay;
        std::mutex mutex;
        std::condition_variable changed;
        // One reader stamps the chunks in order with a fixed delay, so the front is due first and
        // the writer need look no further.
        std::deque<std::pair<Clock::time_point, std::string>> held;
        std::size_t held_bytes = 0;
        bool ended = false;

        // Shuts the sockets down without closing them, which wakes threads blocked in read or send
        // while the descriptors stay valid.
        void stop() {
            {
                std::lock_guard lock(mutex);
                ended = true;
            }
            changed.notify_all();
            ::shutdown(from, SHUT_RDWR);
            ::shutdown(to, SHUT_RDWR);
        }
        void read_loop() {
            std::string buffer(256 * 1024, '\0');
            for (;;) {
                ssize_t n = ::read(from, buffer.data(), buffer.size());
                std::unique_lock lock(mutex);
                if (n <= 0 || ended) {
                    ended = true;
                    changed.notify_all();
                    return;
                }
                // The limit is tested before the chunk is added, so the queue can pass it by
                // almost one buffer of 256 KiB. While the reader waits it takes nothing from the
                // socket, and TCP flow control slows the sender.
                changed.wait(lock, [&] { return ended || held_bytes < max_held_bytes; });
                held.emplace_back(Clock::now() + delay, buffer.substr(0, static_cast<std::size_t>(n)));
                held_bytes += static_cast<std::size_t>(n);
                changed.notify_all();
            }
        }
        void write_loop() {
            for (;;) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !held.empty() || ended; });
                // Empty here means ended as well. Only the sending half is shut, so the opposite
                // pipe can still deliver.
                if (held.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                auto due = held.front().first;
                // The wait can end early when the reader adds a chunk, so the clock is checked
                // again on each pass.
                if (Clock::now() < due) {
                    changed.wait_until(lock, due);
                    continue;
                }
                auto bytes = std::move(held.front().second);
                held.pop_front();
                held_bytes -= bytes.size();
                changed.notify_all();
                // send can block, and holding the lock meanwhile would keep the reader from
                // stamping new chunks on time.
                lock.unlock();
                for (std::size_t at = 0; at < bytes.size();) {
                    ssize_t n = ::send(to, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                    if (n <= 0) {
                        stop();
                        return;
                    }
                    at += static_cast<std::size_t>(n);
                }
            }
        }
    };

    void accept_loop() {
        while (!stopping_) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback(target_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // Without this, small chunks could be held back for longer than the set delay.
            int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto up = std::make_shared<Pipe>();
            up->from = client, up->to = server, up->delay = delay_;
            auto down = std::make_shared<Pipe>();
            down->from = server, down->to = client, down->delay = delay_;
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(server);
            for (auto& p : {up, down}) {
                pipes_.push_back(p);
                // The lambda copies the shared pointer, so the pipe lives as long as its threads.
                threads_.emplace_back([p] { p->read_loop(); });
                threads_.emplace_back([p] { p->write_loop(); });
            }
        }
    }

    std::uint16_t target_;
    // One way: a request and its reply each wait, so 25 ms makes a round trip of at least 50 ms.
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Pipe>> pipes_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;
};

}  // namespace tarnowick::bench

#pragma once
// A terminal tab for the remote-tool tests: an unlocked vault, and a live connection to the
// test sshd registered in an SshManager under the tab's id, as connect_ssh leaves it.
// A fake server (a ForceCommand script) stands in where real programs cannot show a fault.

#include "exec/exec.hpp"
#include "session_store/session_store.hpp"
#include "ssh/ssh.hpp"

#include "../fixtures/sshd.hpp"
#include "../fixtures/login.hpp"
#include "../fixtures/store_tasks.hpp"
#include "support.hpp"

#include <sys/file.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnowick::test {

template <typename T>
T run_task(asio::awaitable<T> task) {
    return run_on_pool(std::move(task), std::chrono::seconds(90));
}

// A ForceCommand script in a folder the test user can read; the script body is shell that
// sees the client's command line in $SSH_ORIGINAL_COMMAND.
class FakeServer {
public:
    explicit FakeServer(const std::string& body) {
        char dir_template[] = "/tmp/tarnowick-fake-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir_template;
        ::chmod(dir_.c_str(), 0755);
        std::ofstream(dir_ / "fake.sh") << "#!/bin/sh\n" << body << "\n";
        ::chmod((dir_ / "fake.sh").c_str(), 0755);
    }
    ~FakeServer() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::vector<std::string> sshd_options() const { return {"ForceCommand=" + (dir_ / "fake.sh").string()}; }

private:
    std::filesystem::path dir_;
};

class ToolTab {
public:
    explicit ToolTab(std::vector<std::string> sshd_options = {}) : sshd(std::move(sshd_options)) {
        run_task(unlock_store(store, 7));
        auto connected = run_task(password_login(sshd.port(), sshd.user(), sshd.password()));
        if (!connected.ok()) throw std::runtime_error(connected.error());
        connection = connected.value();
        run_task([](std::shared_ptr<ssh::SshManager> manager, std::string tab,
                    std::shared_ptr<ssh::Connection> c) -> runtime::Task<int> {
            auto connections = co_await manager->connections->lock();
            ssh::SshConnection entry;
            entry.handle = std::make_shared<runtime::Locked<std::shared_ptr<ssh::Connection>>>(std::move(c));
            (*connections)[tab] = std::move(entry);
            co_return 0;
        }(ssh, tab, connection));
    }

    // Runs a command of the test's own on the tab's connection, outside the tools.
    Result<std::string> remote(std::string command) { return run_task(exec::ssh_exec(connection, std::move(command))); }
    std::string remote_ok(std::string command) {
        auto out = remote(command);
        if (!out.ok()) throw std::runtime_error(command + ": " + out.error());
        return out.value();
    }

    // Drops the vault key, as an auto-lock does.
    void lock_vault() { run_task(lock_store(store)); }
    void forget_activity() {
        run_task(with_store(store, [](session_store::SessionStore& s) { s.last_activity.reset(); }));
    }
    bool has_activity() {
        bool seen = false;
        run_task(with_store(store, [&](session_store::SessionStore& s) { seen = s.last_activity.has_value(); }));
        return seen;
    }

    TempHome home;
    Sshd sshd;
    session_store::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    std::shared_ptr<ssh::SshManager> ssh = std::make_shared<ssh::SshManager>();
    std::shared_ptr<ssh::Connection> connection;
    const std::string tab = "tool-tab";
};

// The test user's crontab is one file shared by every test process on the machine: tests
// that change it hold this lock and start from an empty table.
class CrontabLock {
public:
    CrontabLock() {
        fd_ = ::open("/tmp/tarnowick-test-crontab.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test crontab");
        clear();
    }
    ~CrontabLock() {
        clear();
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    CrontabLock(const CrontabLock&) = delete;
    CrontabLock& operator=(const CrontabLock&) = delete;

private:
    static void clear() {
        std::string command = std::string("crontab -r -u ") + Sshd::user_name + " 2>/dev/null";
        (void)std::system(command.c_str());
    }
    int fd_ = -1;
};

}  // namespace tarnowick::test

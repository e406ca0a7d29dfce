/*
 * Runs the asynchronous SFTP calls as blocking ones: a Tab method builds a coroutine, and run_sftp
 * drives it on the pool and hands back its result. A Tab owns its store, SshManager and
 * SftpManager, so two tabs in one test share nothing but the server. Its constructor unlocks the
 * store and logs in, but a test still has to call open before anything that needs an SFTP session.
 * RemoteTree supplies the folder that both sides see; give belongs after the files are made and
 * before the server's user has to change them.
 */
#pragma once
// A terminal tab on a real sshd for the SFTP tests, and a remote folder the test user owns.

#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"

#include "../fixtures/sshd.hpp"
#include "../fixtures/login.hpp"
#include "../fixtures/store_tasks.hpp"
#include "../fixtures/tab_connection.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tarnowick::test {

// Long enough for a 50 MiB transfer on a loaded machine.
template <typename T>
T run_sftp(asio::awaitable<T> task) {
    return run_on_pool(std::move(task), std::chrono::seconds(120));
}

// A folder on this machine that the test user owns; the server sees it under the same path.
class RemoteTree {
public:
    RemoteTree() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char templ[] = "/tmp/tarnowick-sftp-XXXXXX";
        // mkdtemp creates the folder with mode 0700; the chmod lets the server's user enter and
        // list it even before give.
        root_ = ::mkdtemp(templ);
        ::chmod(root_.c_str(), 0755);
    }
    ~RemoteTree() {
        std::error_code ec;
        // The error_code overload reports a failure in ec instead of throwing, since an exception
        // leaving a destructor would end the test program.
        std::filesystem::remove_all(root_, ec);
    }
    std::string operator/(const std::string& name) const { return root_.string() + "/" + name; }
    const std::filesystem::path& root() const { return root_; }
    // Hands everything made so far to the test user.
    void give() const {
        auto* user = ::getpwnam(Sshd::user_name);
        // A fatal assertion returns from give alone; the calling test goes on, with the files
        // still owned by their creator.
        ASSERT_NE(user, nullptr);
        // The iterator yields what is below root_ but not root_ itself, hence the separate lchown
        // after the loop. lchown changes a link itself, not its target.
        for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::recursive_directory_iterator(); ++it) {
            ::lchown(it->path().c_str(), user->pw_uid, user->pw_gid);
        }
        ::lchown(root_.c_str(), user->pw_uid, user->pw_gid);
    }

private:
    std::filesystem::path root_;
};

// A terminal tab as connect_ssh leaves it: a live connection in the SshManager under a
// new attempt, and the tab's registry slot begun for that attempt.
class Tab {
public:
    Tab(const Sshd& sshd, std::uint16_t port, std::string id = "tab-1") : sshd_(sshd), port_(port), id(std::move(id)) {
        run_sftp(unlock_store(store, 9));
        connect();
    }

    // Being void, this can use ASSERT_TRUE, which a constructor cannot. After a failed login the
    // Tab still exists and attempt keeps its previous value, empty on the first call.
    void connect() {
        auto connected = run_sftp(password_login(port_, sshd_.user(), sshd_.password()));
        ASSERT_TRUE(connected.ok()) << connected.error();
        attempt = run_sftp(test::register_tab(ssh, sftp, id, connected.value()));
    }

    // As disconnect_ssh does it, without the goodbye.
    void disconnect() {
        // The lambda captures nothing: parameters are copied into the coroutine's frame, while
        // captures would stay in the closure object.
        run_sftp([](std::shared_ptr<ssh::SshManager> ssh, sftp::ManagerHandle sftp, std::string tab) -> runtime::Task<int> {
            auto connections = co_await ssh->connections->lock();
            {
                // The registry lock is taken inside the connections lock and released before the
                // erase, so nobody holding connections sees the state between the two steps.
                auto registry = co_await sftp->registry->lock();
                registry->invalidate(tab, std::nullopt);
            }
            connections->erase(tab);
            co_return 0;
        }(ssh, sftp, id));
    }

    Result<std::string> open(sftp::OpenLimits limits = {}) {
        return run_sftp(sftp::sftp_open_within(store, ssh, sftp, id, limits));
    }
    // A failed open is reported as a non-fatal failure and yields an empty token, so the test runs
    // on.
    std::string open_ok(sftp::OpenLimits limits = {}) {
        auto token = open(limits);
        EXPECT_TRUE(token.ok()) << token.error();
        return token.ok() ? token.value() : std::string();
    }
    sftp::ClientRef session() {
        auto found = run_sftp(sftp::session_for(sftp->registry, id));
        EXPECT_TRUE(found.ok()) << found.error();
        return found.ok() ? found.value() : nullptr;
    }

    Result<std::vector<sftp::RemoteFileEntry>> list(std::string path) {
        return run_sftp(sftp::sftp_list_dir(store, sftp, id, std::move(path)));
    }
    Result<std::string> read(std::string path) { return run_sftp(sftp::sftp_read_file(store, sftp, id, std::move(path))); }
    Result<void> write(std::string path, std::string content) {
        return run_sftp(sftp::sftp_write_file(store, sftp, id, std::move(path), std::move(content)));
    }
    Result<void> mkdir(std::string path) { return run_sftp(sftp::sftp_mkdir(store, sftp, id, std::move(path))); }
    Result<void> rename(std::string from, std::string to) {
        return run_sftp(sftp::sftp_rename(store, sftp, id, std::move(from), std::move(to)));
    }
    Result<void> remove(std::string path) { return run_sftp(sftp::sftp_delete(store, sftp, id, std::move(path))); }
    Result<void> copy(std::string source, std::string folder) {
        return run_sftp(sftp::sftp_copy(store, sftp, id, std::move(source), std::move(folder)));
    }
    Result<void> move(std::string source, std::string folder) {
        return run_sftp(sftp::sftp_move(store, sftp, id, std::move(source), std::move(folder)));
    }
    // Asks the registry directly under its lock, without going through the store.
    bool marked(std::string path) {
        return run_sftp([](sftp::RegistryHandle r, std::string tab, std::string p) -> runtime::Task<bool> {
            auto guard = co_await r->lock();
            co_return guard->is_partial_copy(tab, p);
        }(sftp->registry, id, std::move(path)));
    }

    // The default handle has no window, so progress events are dropped. A test can lower max_bytes
    // to reach the limit with a tiny file.
    Result<std::string> upload(std::string local, std::string remote, bridge::AppHandle app = {},
                               std::uint64_t max_bytes = sftp::max_upload_bytes) {
        return run_sftp(sftp::sftp_upload_within(store, std::move(app), sftp, id, std::move(local), std::move(remote),
                                                 max_bytes));
    }
    // Looks in this Tab's own SftpManager, so a transfer started through another Tab is out of
    // reach.
    Result<void> cancel(std::string transfer_id) {
        return run_sftp(sftp::sftp_cancel_transfer(store, sftp, std::move(transfer_id)));
    }

    void lock_vault() { run_sftp(lock_store(store)); }

    // Held by reference: the server object has to outlive the Tab.
    const Sshd& sshd_;
    std::uint16_t port_;
    std::string id;
    std::string attempt;
    session_store::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    std::shared_ptr<ssh::SshManager> ssh = std::make_shared<ssh::SshManager>();
    sftp::ManagerHandle sftp = std::make_shared<sftp::SftpManager>();
};

}  // namespace tarnowick::test

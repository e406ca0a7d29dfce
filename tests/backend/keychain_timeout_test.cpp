// labels: keychain
// The real keychain functions against a session bus on which the Secret Service never
// answers: the bus knows how to start it, but what it starts never takes the name (a
// desktop whose keyring daemon does not come up). Every call then waits on D-Bus for
// 25 s or longer.
#include "session_store/session_store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using session_store::SessionStore;
using session_store::StoreHandle;
using Clock = std::chrono::steady_clock;

namespace {

// Owns a temporary directory and a dbus-daemon child, and points this process's environment at
// that bus. start() must run before anything here connects to the session bus, since a client
// picks the address from the environment when it connects.
class SilentSecretService {
public:
    // Empty on success, otherwise why the bus could not start.
    std::string start() {
        std::string templ = (fs::temp_directory_path() / "tarnowick-silent-bus-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why it gets the mutable
        // buffer of a named string.
        root_ = ::mkdtemp(templ.data());
        fs::create_directories(root_ / "services");
        const fs::path starter = root_ / "start-secrets";
        // The shell writes its own pid and then execs sleep, which keeps that pid, so the file
        // names the process to kill later. The same file doubles as the sign that activation
        // happened. The stream is a temporary, so the script is flushed and closed before the
        // daemon can run it.
        std::ofstream(starter) << "#!/bin/sh\necho $$ > '" << (root_ / "started.pid").string()
                               << "'\nexec sleep 60\n";
        fs::permissions(starter, fs::perms::owner_all);
        std::ofstream(root_ / "services" / "org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << starter.string() << "\n";
        // The policy must allow sending and owning names explicitly, because a bus without such
        // rules refuses them.
        std::ofstream(root_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
               "<listen>unix:path="
            << (root_ / "bus").string()
            << "</listen><servicedir>" << (root_ / "services").string()
            << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";

        // Not forked away: the bus ends with this process even when a hung test aborts it.
        int out[2];
        if (::pipe(out) != 0) return "pipe failed";
        const std::string config = "--config-file=" + (root_ / "bus.conf").string();
        // Taken before the fork so that the child can tell whether its parent is still the same
        // process.
        const pid_t parent = ::getpid();
        bus_pid_ = ::fork();
        if (bus_pid_ < 0) return "fork failed";
        if (bus_pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal covers only a parent that dies after prctl. If it died earlier, the
            // child already has another parent, so the pids differ and it exits here instead of
            // starting an orphaned bus.
            if (::getppid() != parent) ::_exit(1);
            ::close(out[0]);
            ::dup2(out[1], 3);
            if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
            ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nosyslog", "--print-address=3",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The daemon prints its address and a newline to descriptor 3, the pipe's write end. The
        // parent has closed its own copy of that end, so if the daemon exits early the read
        // reaches end of file and the address stays empty, instead of blocking forever.
        std::string address;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        if (address.empty()) return "dbus-daemon did not start";
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return {};
    }

    // Whether the bus has tried to start the Secret Service: a client got that far.
    bool start_requested() const { return fs::exists(root_ / "started.pid"); }

    ~SilentSecretService() {
        // What the bus started, then the bus; both by pid.
        int started = 0;
        // With no pid file the extraction fails and nothing is signalled. The test for a positive
        // number matters because kill with 0 would signal this process's own group.
        if (std::ifstream in(root_ / "started.pid"); in >> started && started > 0) ::kill(started, SIGTERM);
        // The pid is -1 before start() and after a failed fork, and kill with -1 would signal
        // every process this user may signal.
        if (bus_pid_ > 0) {
            ::kill(bus_pid_, SIGTERM);
            ::waitpid(bus_pid_, nullptr, 0);
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor. The
        // path is empty if start() never ran.
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

private:
    fs::path root_;
    pid_t bus_pid_ = -1;
};


double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The silent bus serves the whole suite, while each test gets its own home and a store whose vault
// is set up and unlocked in SetUp.
class KeychainTimeLimit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new SilentSecretService();
        start_error = bus->start();
    }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(start_error, "");
        session_store::Seams seams;
        seams.keychain = session_store::secret_service_keychain_ops();
        seams.diagnostic = [this](std::string_view line) {
            // The callback may run on a pool thread while the test thread looks at the list, so
            // both sides take this mutex.
            std::lock_guard lock(diagnostics_mutex);
            diagnostics.emplace_back(line);
        };
        store = std::make_shared<runtime::Locked<SessionStore>>(dir(), std::move(seams));
        auto set = test::run_on_pool(
            session_store::setup_master_password(store, crypto::SecretString("correct horse"), std::nullopt));
        ASSERT_TRUE(set.ok()) << set.error();
    }

    fs::path dir() const { return home.path() / ".tarnowick"; }

    static inline SilentSecretService* bus = nullptr;
    static inline std::string start_error;
    test::TempHome home;
    StoreHandle store;
    std::mutex diagnostics_mutex;
    std::vector<std::string> diagnostics;
};

// Generous against a loaded machine, far below what D-Bus itself would wait.
constexpr double kSlack = 2.0;
const double kLimit = std::chrono::duration<double>(session_store::keychain_time_limit).count();

TEST_F(KeychainTimeLimit, RememberGivesUpInTimeAndOtherCommandsDoNotWait) {
    const auto started = Clock::now();
    // Runs in the background, leaving the test thread free to issue other commands during the
    // wait.
    auto remember = test::start_on_pool(session_store::remember_password_cmd(store));

    // Until the bus has been asked for the Secret Service, so the call is really waiting.
    for (int i = 0; i < 300 && !bus->start_requested(); ++i) std::this_thread::sleep_for(10ms);
    // The loop above polls for at most 300 times 10 ms, about 3 s, and ends the same way on
    // success and on giving up, so the outcome is checked again.
    ASSERT_TRUE(bus->start_requested());
    ASSERT_EQ(remember.wait_for(0s), std::future_status::timeout) << "the keychain answered; the bus is not silent";
    const auto asked = Clock::now();
    auto unlocked = test::run_on_pool(session_store::is_store_unlocked(store), 10s);
    auto data = test::run_on_pool(session_store::get_all_data(store), 10s);
    // If the remember command held the store's lock while waiting on D-Bus, these two commands
    // would be stuck until its time limit.
    EXPECT_LT(seconds_since(asked), 1.0) << "store commands waited for the keychain";
    ASSERT_TRUE(unlocked.ok());
    EXPECT_TRUE(unlocked.value());
    EXPECT_TRUE(data.ok());
    // Still pending after both commands, so they really overlapped with the keychain wait.
    EXPECT_EQ(remember.wait_for(0s), std::future_status::timeout);

    ASSERT_EQ(remember.wait_for(std::chrono::duration<double>(kLimit + kSlack)), std::future_status::ready)
        << "remember_password_cmd outlived its time limit";
    const double took = seconds_since(started);
    auto result = remember.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), session_store::keychain_timeout_text);
    // The lower bound shows that the call waited out its limit and did not fail early for another
    // reason; 0.1 s allows for timing differences.
    EXPECT_GE(took, kLimit - 0.1);
    EXPECT_FALSE(fs::exists(dir() / "session.key"));
    EXPECT_FALSE(test::run_on_pool(session_store::get_auto_unlock_enabled_cmd(store), 10s).value());
}

TEST_F(KeychainTimeLimit, UnlockAttemptGivesUpInTimeAndKeepsTheMarker) {
    // Enabling auto-unlock can't succeed on this bus, so the marker is written by hand. Dropping
    // the key from memory next leaves the vault locked, as after a restart.
    std::ofstream(dir() / "session.key") << R"({"backend":"keychain"})";
    (*store->try_lock())->encryption_key.reset();

    const auto started = Clock::now();
    auto opened = test::run_on_pool(session_store::try_auto_unlock(store), 30s);
    EXPECT_LT(seconds_since(started), kLimit + kSlack);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(opened.value());
    // A timeout doesn't tell whether the entry exists, so the marker must survive for a later
    // attempt.
    EXPECT_TRUE(fs::exists(dir() / "session.key"));
    {
        std::lock_guard lock(diagnostics_mutex);
        ASSERT_EQ(diagnostics.size(), 1u);
        EXPECT_EQ(diagnostics[0], std::string("auto-unlock: failed to read key from OS keychain: ") +
                                      std::string(session_store::keychain_timeout_text));
    }

    // A gate that tries the remembered key reports the locked vault, also in time.
    const auto gated = Clock::now();
    // The marker is still there, so this command goes to the keychain again and needs a fresh
    // start time. Where the unlock attempt returned a successful false, the gate turns the same
    // timeout into an error.
    auto saved = test::run_on_pool(session_store::save_folder_cmd(store, models::Folder{"f", "F", std::nullopt, "", 0}), 30s);
    EXPECT_LT(seconds_since(gated), kLimit + kSlack);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "vault is locked");
}

}  // namespace

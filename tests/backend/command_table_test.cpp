// The program's own command table, built the way run() builds it.
#include "command_table.hpp"
#include "released_buffers.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <set>

using namespace tarnowick;
using namespace std::chrono_literals;

namespace {

// Every command the page may know of, as the command table of the design lists them.
const std::vector<std::string> all_commands = {
    "get_all_data", "save_session_cmd", "delete_session_cmd", "save_folder_cmd", "delete_folder_cmd",
    "save_command_cmd", "delete_command_cmd", "save_category_cmd", "delete_category_cmd",
    "get_credential_statuses", "get_password_cmd", "take_startup_notices_cmd", "check_master_password_exists",
    "setup_master_password", "unlock_store", "set_password_hint_cmd", "get_password_hint_cmd",
    "is_store_unlocked", "change_master_password_cmd", "set_master_password_unlocked_cmd",
    "force_reset_master_password_cmd", "try_auto_unlock", "remember_password_cmd", "enable_auto_unlock_cmd",
    "disable_auto_unlock_cmd", "get_auto_unlock_enabled_cmd", "connect_ssh", "ssh_write", "ssh_resize",
    "disconnect_ssh", "respond_host_key", "default_session_logs_dir", "open_session_logs_dir",
    "reveal_session_log", "sftp_open", "sftp_list_dir", "sftp_read_file", "sftp_write_file", "sftp_mkdir",
    "sftp_delete", "sftp_rename", "sftp_copy", "sftp_move", "sftp_upload", "sftp_download",
    "sftp_cancel_transfer", "crontab_list", "crontab_save", "process_list", "process_kill", "monitor_collect",
    "ai_set_config", "ai_test_connection", "ai_chat", "ai_abort_stream", "ai_clear", "import_preview",
    "import_execute", "export_native_cmd", "import_native_cmd",
};

// Not built yet: whoever registers one of these takes it off this list.
const std::set<std::string> not_built_yet = {};

// GoogleTest builds a new fixture for each test, so no test sees a master password or session that
// another one set up. The commands are registered on a real table with real managers, and the
// tests talk to them only through call().
class CommandTableTest : public ::testing::Test {
protected:
    // The table takes its executor from the pool, so the pool has to be constructed first; the
    // member order below ensures that.
    CommandTableTest() : table(pool.get_executor()) {
        state.store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
        state.ssh = std::make_shared<ssh::SshManager>();
        state.sftp = std::make_shared<sftp::SftpManager>();
        state.host_keys = ssh::new_host_key_state();
        state.ai = std::make_shared<ai::AiManager>();
        // Registration comes after every pointer above is filled, so the commands find complete
        // state whether they copy it or refer to it.
        register_commands(table, state, bridge::AppHandle());
    }
    // Joining in the destructor body lets outstanding work finish while table, state and home
    // still exist; members are destroyed only after this body. That matters when call() has given
    // up waiting and its command is still running.
    ~CommandTableTest() override { pool.join(); }

    // Dispatches like the shell, with the header its page script sends.
    bridge::Outcome call(const std::string& name, bridge::ArgsText args, std::optional<std::string> tab = {}) {
        // The promise is shared because the completion callback can outlive this call: after a
        // timeout, a late answer still finds a live promise to set. Sharing also keeps the lambda
        // copyable, which a captured std::promise would not.
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        auto future = promise->get_future();
        // A false return from dispatch means that no command has this name. The callback is not
        // waited for then, and the refusal text is made here with the table's own not_found().
        if (!table.dispatch(name, bridge::Header{std::move(tab)}, std::move(args),
                            [promise](bridge::Outcome o) { promise->set_value(std::move(o)); }))
            return {false, bridge::CommandTable::not_found(name)};
        // A command that never answers becomes a failed outcome after 20 seconds instead of
        // hanging the test run.
        if (future.wait_for(20s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }

    // Declared first, so it is in place before anything else is built and goes away last, after
    // the pool and the state.
    test::TempHome home;
    asio::thread_pool pool{4};
    bridge::CommandTable table;
    AppState state;
};

}  // namespace

TEST_F(CommandTableTest, EveryCommandOfTheDesignIsRegisteredButTheUnbuiltOnesAndGetPassword) {
    std::vector<std::string> expected;
    for (const auto& name : all_commands) {
        // get_password_cmd stays in the list of names the page may know, but it is left out of the
        // expectation, so registering it makes this test fail.
        if (name != "get_password_cmd" && !not_built_yet.contains(name)) expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    // The whole lists are compared, so an extra command fails just as a missing one does. names()
    // has to come back in ascending order to match the sorted list.
    EXPECT_EQ(table.names(), expected);

    auto outcome = call("get_password_cmd", R"({"sessionId":"a"})");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.body, "Command get_password_cmd not found");
}

TEST_F(CommandTableTest, ArgumentsAreDecodedBeforeAnyBodyRuns) {
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    // Each row breaks one argument and expects the exact message. Range errors name the target
    // type: 70000 is above 65535, so it is no u16, and -1 is no u32. Keys match by exact case, so
    // "destdir" leaves destDir missing. Optional arguments show indirectly: the logDir row omits
    // passwordOverride, and a null sessionIds is passed over in favour of the bad second element
    // of folderIds.
    const Case cases[] = {
        {"connect_ssh", R"({"sessionId":"s"})", "command connect_ssh missing required key tabId"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","passwordOverride":"pw","cols":-1,"rows":24,"logEnabled":true})",
         "invalid args `cols` for command `connect_ssh`: invalid value: integer `-1`, expected u32"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":80,"rows":24,"logEnabled":true,"logDir":7})",
         "invalid args `logDir` for command `connect_ssh`: invalid type: integer `7`, expected a string"},
        {"respond_host_key", R"({"host":"h","port":70000,"accepted":true})",
         "invalid args `port` for command `respond_host_key`: invalid value: integer `70000`, expected u16"},
        {"save_session_cmd", R"({"password":"pw"})", "command save_session_cmd missing required key session"},
        {"delete_folder_cmd", R"({"id":"f"})", "command delete_folder_cmd missing required key deleteSessions"},
        {"change_master_password_cmd", R"({"oldPassword":"old password","newPassword":null})",
         "invalid args `newPassword` for command `change_master_password_cmd`: invalid type: null, expected a string"},
        {"ssh_resize", R"({"tabId":"t","cols":80})", "command ssh_resize missing required key rows"},
        {"import_preview", R"({"format":"csv"})", "command import_preview missing required key path"},
        {"import_execute", R"({"request":{"candidates":[{"name":"n"}]}})",
         "invalid args `request` for command `import_execute`: missing field `temp_id`"},
        {"import_execute", R"({"request":5})",
         "invalid args `request` for command `import_execute`: invalid type: integer `5`, expected struct ImportRequest"},
        {"crontab_save", R"({"tabId":"t"})", "command crontab_save missing required key content"},
        {"sftp_rename", R"({"tabId":"t","oldPath":"/a"})", "command sftp_rename missing required key newPath"},
        {"sftp_write_file", R"({"tabId":"t","path":"/a","content":null})",
         "invalid args `content` for command `sftp_write_file`: invalid type: null, expected a string"},
        {"sftp_copy", R"({"tabId":"t","sourcePath":"/a","destdir":"/b"})",
         "command sftp_copy missing required key destDir"},
        {"sftp_download", R"({"tabId":"t","remotePath":"/a","localpath":"/tmp/a"})",
         "command sftp_download missing required key localPath"},
        {"process_kill", R"({"tabId":"t","pid":-1,"signal":"TERM"})",
         "invalid args `pid` for command `process_kill`: invalid value: integer `-1`, expected u32"},
        {"export_native_cmd", R"({"sessionIds":[]})", "command export_native_cmd missing required key exportPassword"},
        {"export_native_cmd", R"({"exportPassword":"pw","sessionIds":null,"folderIds":["f",2]})",
         "invalid args `folderIds` for command `export_native_cmd`: invalid type: integer `2`, expected a string"},
        {"import_native_cmd", R"({"importPassword":"pw"})", "command import_native_cmd missing required key content"},
    };
    for (const auto& c : cases) {
        // Only the ssh_resize row gets a tab header; connect_ssh does not start with "ssh_" and
        // goes without one like the rest.
        auto outcome = call(c.command, c.args, c.command.starts_with("ssh_") ? std::optional<std::string>("t")
                                                                              : std::nullopt);
        EXPECT_FALSE(outcome.ok) << c.args;
        EXPECT_EQ(outcome.body, c.error) << c.args;
    }
    // Decoded whole, the download reaches its body, whose first step is the vault gate.
    auto download = call("sftp_download", R"({"tabId":"t","remotePath":"/a","localPath":"/tmp/a"})");
    EXPECT_EQ(download.body, "vault is locked");
    // Names are matched exactly, with no case folding or trimming. The name is echoed as it came,
    // which is why the next message has two spaces before "not".
    EXPECT_EQ(call("Connect_ssh", "{}").body, "Command Connect_ssh not found");
    EXPECT_EQ(call("connect_ssh ", "{}").body, "Command connect_ssh  not found");
}

TEST_F(CommandTableTest, TheTextOfEveryCommandThatCarriesAPasswordIsZeroed) {
    // Each call stops at a decoding error or the locked vault, so no body changes anything.
    struct Case {
        std::string command;
        std::string args;
        // Whether the buffer must be zeroed when it is released. This depends on the command and
        // not on what was sent: unlock_store with the number 5 as its password still expects true.
        bool zeroed;
    };
    // The last row is the counter-check: delete_session_cmd carries no password and must report
    // false, so a recorder that answered true for everything would fail.
    const Case cases[] = {
        {"setup_master_password", R"({"password":"correct horse battery staple","hint":5})", true},
        {"unlock_store", R"({"password":5})", true},
        {"change_master_password_cmd", R"({"oldPassword":"correct horse battery staple"})", true},
        {"set_master_password_unlocked_cmd", R"({"newPassword":"correct horse battery staple","hint":[]})", true},
        {"disable_auto_unlock_cmd", R"({"password":{}})", true},
        {"save_session_cmd", R"({"session":{},"password":"correct horse battery staple"})", true},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","passwordOverride":"correct horse battery staple"})", true},
        {"export_native_cmd", R"({"exportPassword":"correct horse battery staple","sessionIds":[]})", true},
        {"import_native_cmd", R"({"content":"{}","importPassword":"correct horse battery staple"})", true},
        {"delete_session_cmd", R"({"id":5})", false},
    };
    for (const auto& c : cases) {
        // The arguments travel behind a head made of a number, the quoted command name and a blank
        // line, in a buffer whose release is recorded.
        auto outcome = call(c.command, test::ReleasedBuffers::message("12\n\"" + c.command + "\"\n\n", c.args));
        EXPECT_FALSE(outcome.ok) << c.command;
        // The expected vector has exactly one flag, so a buffer not yet released when the outcome
        // arrives, or a second one released, fails as well as a wrong flag.
        EXPECT_EQ(test::ReleasedBuffers::take(), std::vector<bool>{c.zeroed}) << c.command << ": " << outcome.body;
    }
}

// ---- copies of a secret freed in the clear ----
//
// While a call runs, every heap block handed back to operator delete is searched for the
// start of the password it carries: a copy that the call made on its way and let go of
// without zeroing shows up here, wherever in the decoding or the body it was made.

namespace {

// Atomic because blocks may be freed on pool threads while the test thread switches the watch on
// and off.
std::atomic<bool> watching{false};
// Not atomic itself: it is written before the release store to watching and read only after an
// acquire load has seen true. It does not own its characters, so the string behind it must outlive
// the watch.
std::string_view watched_text;
std::atomic<int> freed_in_clear{0};

// Out of line, so that the compiler sees no free() of what operator new gave (libstdc++'s
// operator new takes its blocks from malloc).
[[gnu::noinline]] void release(void* p, std::size_t size) noexcept {
    // The order of the tests matters: watched_text is read only once the watch is known to be on.
    // A block shorter than the text cannot match, and a block counts once however many copies it
    // holds.
    if (p != nullptr && watching.load(std::memory_order_acquire) &&
        ::memmem(p, size, watched_text.data(), watched_text.size()) != nullptr)
        ++freed_in_clear;
    std::free(p);
}

}  // namespace

// These replace the global operators for the whole test program; with the watch off they merely
// free. The unsized forms get no length, so they ask malloc for the usable size, which can exceed
// what was requested; for a null pointer it is 0.
void operator delete(void* p) noexcept { release(p, ::malloc_usable_size(p)); }
void operator delete(void* p, std::size_t size) noexcept { release(p, size); }
void operator delete[](void* p) noexcept { release(p, ::malloc_usable_size(p)); }
void operator delete[](void* p, std::size_t size) noexcept { release(p, size); }

TEST_F(CommandTableTest, NoCopyOfAPasswordIsFreedInTheClear) {
    // Each password is long enough to live on the heap; the watch looks for its first 16
    // bytes, so a partial copy left behind by a growing buffer counts too.
    const std::string master = "first master password, long enough";
    // The passwords differ within their first 16 bytes ("first master pas", "second master pa"),
    // so a hit belongs to the one being watched.
    const std::string changed = "second master password, long enough";
    const std::string again = "third master password, long enough";
    const std::string server = "a server password that is long enough";
    struct Case {
        std::string command;
        std::string args;
        // The password to search for, pointing at one of the strings above. For the change of
        // master password it is the new one.
        const std::string* secret;
        bool succeeds;
    };
    const std::string session =
        R"({"id":"s1","name":"n","host":"127.0.0.1","port":22,"username":"u","auth_method":{"type":"Password"},"folder_id":null,"sort_order":0})";
    // The rows run in order against one vault and build on each other: the password set up first
    // unlocks it, is then replaced by changed and that by again, which the last row has to
    // present. Moving a row breaks those after it.
    const Case cases[] = {
        {"setup_master_password", R"({"password":")" + master + R"(","hint":null})", &master, true},
        {"unlock_store", R"({"password":")" + master + R"("})", &master, true},
        {"change_master_password_cmd",
         R"({"oldPassword":")" + master + R"(","newPassword":")" + changed + R"("})", &changed, true},
        {"set_master_password_unlocked_cmd", R"({"newPassword":")" + again + R"("})", &again, true},
        {"save_session_cmd", R"({"session":)" + session + R"(,"password":")" + server + R"("})", &server, true},
        // The session is not there: the call ends before the override is used.
        {"connect_ssh",
         R"({"sessionId":"gone","tabId":"t","passwordOverride":")" + server +
             R"(","cols":80,"rows":24,"logEnabled":false})",
         &server, false},
        {"disable_auto_unlock_cmd", R"({"password":")" + again + R"("})", &again, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Built before the watch starts: the test's own temporaries are not the call's.
        std::string text = c.args;
        // Sixteen bytes is one more than libstdc++ keeps inside a string, so the needle has a heap
        // block of its own that would count as a hit if freed during the watch.
        const std::string needle = c.secret->substr(0, 16);
        watched_text = needle;
        freed_in_clear = 0;
        // Switched on last, so that a thread seeing true also sees the new needle and the reset
        // counter.
        watching.store(true, std::memory_order_release);
        auto outcome = call(c.command, std::move(text));
        // Switched off before the checks and before the needle goes out of scope, which would
        // otherwise leave watched_text dangling and add a false hit.
        watching.store(false, std::memory_order_release);
        // Without this check, a call that failed early would pass with a count of 0 while having
        // run little of the code under watch.
        EXPECT_EQ(outcome.ok, c.succeeds) << outcome.body;
        EXPECT_EQ(freed_in_clear.load(), 0);
    }
}

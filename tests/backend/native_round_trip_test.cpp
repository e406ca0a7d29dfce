// labels: sshd
// The program's own export file end to end: a store's sessions, folders, saved commands,
// passwords and private key exported, imported into another installation and, after a
// forced reset, back into the first; each time the imported password and key log in to a
// real sshd.

#include "import/import.hpp"
#include "ssh/ssh.hpp"

#include "../fixtures/sshd.hpp"
#include "import_support.hpp"
#include "recording_sink.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

using namespace tarnowick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Both ids are fixed, so the tests can look the sessions up after each import, and the last import
// meets sessions that already carry them.
constexpr std::string_view pw_session = "a1000000-0000-4000-8000-000000000001";
constexpr std::string_view key_session = "a1000000-0000-4000-8000-000000000002";

template <typename T>
T run(asio::awaitable<T> task) {
    return test::run_on_pool(std::move(task), 90s);
}

// One installation: the store of the current HOME and the managers a terminal needs,
// accepting every host key it is asked about.
struct Installation {
    // The sink runs the reaction on a thread of its own, so the answer can arrive while the
    // connect that asked is still running. The attempt_id from the event goes back with it, to
    // pair the answer with its question. The lambda holds this, so the object must stay where it
    // was built.
    Installation() {
        sink->on_event(std::string(ssh::host_key_event_name), [this](const test::Event& e) {
            auto payload = bridge::Json::parse(e.payload);
            ssh::respond_host_key(*host_keys, payload.at("host").get<std::string>(),
                                  payload.at("port").get<std::uint16_t>(), true,
                                  payload.at("attempt_id").get<std::string>());
        });
    }
    // A failed ASSERT returns from this helper alone; the calling test goes on with its next
    // statement.
    void setup(const std::string& master) {
        auto done = run(session_store::setup_master_password(store, crypto::SecretString(master), std::nullopt));
        ASSERT_TRUE(done.ok()) << done.error();
    }
    void unlock(const std::string& master) {
        auto done = run(session_store::unlock_store(store, crypto::SecretString(master)));
        // The call reports twice, as an error or as a bool in the value. Both must be good, and
        // value() is read only once ok() holds.
        ASSERT_TRUE(done.ok() && done.value());
    }
    // The guard is a temporary that ends with this statement, while the reference lives on. Use it
    // between run() calls, when no coroutine is working on the store; the lock must be free on
    // entry.
    session_store::SessionStore& raw() { return **store->try_lock(); }

    Result<import::NativeImportCounts> import(const std::string& text, const std::string& password) {
        return run(import::import_native_cmd(store, text, crypto::SecretString(password)));
    }
    // Connects a tab to the session with its stored password or key, then leaves again.
    Result<void> log_in(std::string_view session_id) {
        ssh::ConnectRequest request;
        // No host, user or secret is passed, so a login can succeed only with what the store holds
        // for this session.
        request.session_id = std::string(session_id);
        // Kept apart from the request, which is moved into the connect, because the disconnect
        // needs the same id.
        const std::string tab_id = "tab-" + std::string(session_id);
        request.tab_id = tab_id;
        auto connected = run(ssh::connect_ssh({store, manager, sftp, host_keys, app}, std::move(request)));
        if (!connected.ok()) return connected.error_value();
        return run(ssh::disconnect_ssh({store, manager, sftp, host_keys, app}, tab_id));
    }

    // data_dir() is asked while the object is being built, so the TempHome meant for it has to
    // exist first.
    session_store::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>(
        session_store::data_dir(), session_store::Seams{});
    std::shared_ptr<ssh::SshManager> manager = std::make_shared<ssh::SshManager>();
    std::shared_ptr<sftp::SftpManager> sftp = std::make_shared<sftp::SftpManager>();
    ssh::HostKeyState host_keys = ssh::new_host_key_state(5s);
    // Declared after host_keys so that it is released earlier: the sink's destructor joins the
    // reaction threads, and those use host_keys.
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    bridge::AppHandle app{sink};
};

// Gives success and failure one text form, so a failed import shows its error in the comparison
// instead of reading a missing value.
std::string counts(const Result<import::NativeImportCounts>& result) {
    return result.ok() ? result.value().to_json().dump() : "error: " + result.error();
}

}  // namespace

TEST(NativeRoundTrip, PasswordAndKeyLogInAfterTheImportElsewhereAndAfterAForcedReset) {
    test::Sshd sshd;
    test::TempHome first_home;
    const fs::path own_key = first_home.path() / ".ssh/id_work";
    test::write_bytes(own_key, test::read_bytes(sshd.client_key("ed25519")));

    // Both outlive the block below: the text is imported twice, and the copy of the data is what
    // the second store is compared with.
    std::string text;
    models::AppData exported;
    {
        Installation first;
        first.setup("master one");
        auto& raw = first.raw();
        raw.app_data.folders = {{"f1000000-0000-4000-8000-000000000001", "Prod", std::nullopt, "#e5534b", 0},
                                {"f1000000-0000-4000-8000-000000000002", "Web", "f1000000-0000-4000-8000-000000000001",
                                 "#8b949e", 1}};
        raw.app_data.sessions = {
            {std::string(pw_session), "by password", "127.0.0.1", sshd.port(), sshd.user(),
             models::AuthMethod::password(), "f1000000-0000-4000-8000-000000000002", 2},
            {std::string(key_session), "by key", "localhost", sshd.port(), sshd.user(),
             models::AuthMethod::private_key("~/.ssh/id_work"), std::nullopt, 5},
        };
        raw.app_data.saved_commands = {{"c1000000-0000-4000-8000-000000000001", "uptime", "Load",
                                        std::string(pw_session), "Ops", 0}};
        // Written directly into the map, so it must be encrypted here with the store's own key,
        // which is there once setup has run.
        raw.passwords[std::string(pw_session)] = crypto::encrypt_with_key(sshd.password(), *raw.encryption_key).value();
        // This entry belongs to no session; it is here to show below that the import does not
        // carry it over.
        raw.passwords["__ai_api_key__openai"] = crypto::encrypt_with_key("sk-live", *raw.encryption_key).value();
        ASSERT_TRUE(run(raw.save()).ok());
        exported = raw.app_data;
        auto made = run(import::export_native_cmd(first.store, crypto::SecretString("export pw"), std::nullopt,
                                                  std::nullopt));
        ASSERT_TRUE(made.ok()) << made.error();
        text = made.value();
    }

    {
        // Another installation, with a master password of its own.
        test::TempHome second_home;
        Installation second;
        // A different master password means that a password still encrypted for the first store
        // would be of no use here.
        second.setup("master two");
        EXPECT_EQ(counts(second.import(text, "export pw")), "[2,2]");
        auto& raw = second.raw();
        models::AppData expected = exported;
        // The key session is at index 1. Its key path is the one expected difference; comparing
        // the whole AppData catches a change in folders, order or saved commands.
        expected.sessions[1].auth_method = models::AuthMethod::private_key("~/.tarnowick/keys/id_work");
        EXPECT_EQ(raw.app_data, expected);
        EXPECT_EQ(test::read_bytes(second_home.path() / ".tarnowick/keys/id_work"),
                  test::read_bytes(sshd.client_key("ed25519")));
        EXPECT_EQ(raw.passwords.count("__ai_api_key__openai"), 0u);
        EXPECT_TRUE(second.log_in(pw_session).ok());
        auto by_key = second.log_in(key_session);
        EXPECT_TRUE(by_key.ok()) << by_key.error();
    }

    // Back home: the forced reset keeps the sessions but drops every password, and the key
    // file has gone meanwhile. The export brings both back.
    Installation first;
    first.unlock("master one");
    ASSERT_TRUE(run(session_store::force_reset_master_password_cmd(first.store)).ok());
    fs::remove(own_key);
    // The reset took the master password with it, so a new one is set before passwords can be
    // stored again.
    first.setup("master three");
    // Shows that the password really is gone, so the login after the import can only come from the
    // export.
    auto without = first.log_in(pw_session);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error(), "No password stored for this session");
    // The sessions and folders are already here, so nothing is counted as added; the password and
    // key path are still restored, as the next checks show.
    EXPECT_EQ(counts(first.import(text, "export pw")), "[0,0]");
    EXPECT_EQ(first.raw().get_session(key_session)->auth_method,
              models::AuthMethod::private_key("~/.tarnowick/keys/id_work"));
    auto by_password = first.log_in(pw_session);
    EXPECT_TRUE(by_password.ok()) << by_password.error();
    auto by_key = first.log_in(key_session);
    EXPECT_TRUE(by_key.ok()) << by_key.error();
}

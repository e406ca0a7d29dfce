// import_preview and import_execute against a real store in a temporary home: duplicate
// marking, folders, authentication, one write per import, a failed write that leaves
// nothing behind, and the locked vault.

#include "command_table.hpp"
#include "import/import.hpp"
#include "import_support.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <atomic>
#include <regex>
#include <set>

using namespace tarnowick;
using namespace tarnowick::import;
using session_store::FileOps;
using session_store::SessionStore;
using tarnowick::test::run_on_pool;
using tarnowick::test::write_bytes;
namespace fs = std::filesystem;

namespace {

// The real file system, counting the writes of each file and failing on demand.
class CountingFiles final : public FileOps {
public:
    std::error_code read_file(const fs::path& p, std::string& out) override {
        if (fail_reads_of == p.filename()) return {EIO, std::system_category()};
        return real_->read_file(p, out);
    }
    std::error_code create_exclusive(const fs::path& p, int& fd) override {
        if (fail_writes) return {ENOSPC, std::system_category()};
        return real_->create_exclusive(p, fd);
    }
    std::error_code write_all(int fd, std::string_view d) override { return real_->write_all(fd, d); }
    std::error_code sync(int fd) override { return real_->sync(fd); }
    void close(int fd) override { real_->close(fd); }
    // Every file the store writes ends in one rename over its name.
    std::error_code rename(const fs::path& a, const fs::path& b) override {
        ++writes[b.filename().string()];
        return real_->rename(a, b);
    }
    std::error_code remove(const fs::path& p) override { return real_->remove(p); }
    std::error_code sync_dir(const fs::path& d) override { return real_->sync_dir(d); }

    std::atomic<bool> fail_writes{false};
    std::string fail_reads_of;
    std::map<std::string, int> writes;

private:
    std::shared_ptr<FileOps> real_ = session_store::real_file_ops();
};

ImportCandidate candidate(std::string name, std::string host, std::vector<std::string> folder = {},
                          std::string auth = "password", std::optional<std::string> key = std::nullopt) {
    ImportCandidate c;
    c.name = std::move(name);
    c.host = std::move(host);
    c.username = "u";
    c.auth_type = std::move(auth);
    c.key_path = std::move(key);
    c.folder_path = std::move(folder);
    c.source_format = "CSV";
    return c;
}

class ImportCommandsTest : public ::testing::Test {
protected:
    ImportCommandsTest() { open_store(); }

    void open_store() {
        session_store::Seams seams;
        seams.files = files;
        store = std::make_shared<runtime::Locked<SessionStore>>(data_dir(), std::move(seams));
    }
    fs::path data_dir() const { return home.path() / ".tarnowick"; }
    SessionStore& raw() { return **store->try_lock(); }

    void unlock() {
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(3);
        raw().set_encryption_key(crypto::VaultKey(bytes));
        raw().touch_activity();
    }

    Result<ImportPreview> preview(const fs::path& path, std::optional<std::string> format = std::nullopt) {
        return run_on_pool(import_preview(store, path.string(), std::move(format)));
    }
    Result<ImportResult> execute(std::vector<ImportCandidate> candidates) {
        return run_on_pool(import_execute(store, ImportRequest{std::move(candidates)}));
    }

    test::TempHome home;
    std::shared_ptr<CountingFiles> files = std::make_shared<CountingFiles>();
    session_store::StoreHandle store;
};

TEST_F(ImportCommandsTest, PreviewMarksStoredSessionsAsDuplicates) {
    unlock();
    raw().app_data.sessions.push_back(
        models::Session{"s1", "stored", "example.COM", 22, "root", models::AuthMethod::password(), std::nullopt, 0});
    const fs::path file = home.path() / "exports/sessions.csv";
    write_bytes(file,
                "\xEF\xBB\xBF" "name,host,port,username,auth_type,key_path\n"
                "same,Example.com,22,root,password,\n"
                "other-user,Example.com,22,Root,password,\n"
                "other-port,example.com,2222,root,password,\n"
                "new,new.example.com,22,x,password,\n"
                "new-again,new.example.com,22,x,password,\n"
                "bad\n");
    const auto activity = raw().last_activity;
    auto result = preview(file, "Csv");
    ASSERT_TRUE(result.ok()) << result.error();
    const auto& p = result.value();
    EXPECT_EQ(p.format, "CSV");
    EXPECT_EQ(p.source_file, "sessions.csv");
    EXPECT_EQ(p.warnings, std::vector<std::string>{"Line 7 is malformed (too few fields)"});
    ASSERT_EQ(p.candidates.size(), 5u);
    const bool duplicate[] = {true, false, false, false, false};
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < p.candidates.size(); ++i) {
        EXPECT_EQ(p.candidates[i].is_duplicate, duplicate[i]) << p.candidates[i].name;
        EXPECT_EQ(p.candidates[i].selected, !duplicate[i]) << p.candidates[i].name;
        EXPECT_TRUE(std::regex_match(p.candidates[i].temp_id, uuid_v4)) << p.candidates[i].temp_id;
        ids.insert(p.candidates[i].temp_id);
    }
    EXPECT_EQ(ids.size(), p.candidates.size());
    EXPECT_TRUE(files->writes.empty());  // a preview stores nothing
    EXPECT_EQ(raw().last_activity, activity);  // nor does it count as activity
}

TEST_F(ImportCommandsTest, PreviewOfTheSameSshConfigWithAndWithoutByteOrderMark) {
    unlock();
    const auto plain = preview(test::import_fixture("ssh/config"));
    const auto marked = preview(test::import_fixture("ssh/config-bom.conf"), "ssh_config");
    ASSERT_TRUE(plain.ok() && marked.ok());
    EXPECT_EQ(test::summaries(plain.value().candidates), test::summaries(marked.value().candidates));
    EXPECT_EQ(plain.value().format, "SshConfig");
    EXPECT_EQ(marked.value().source_file, "config-bom.conf");
}

TEST_F(ImportCommandsTest, LockedVaultRefusesBothBeforeTouchingAnything) {
    // A path that would fail otherwise ("Could not resolve import file path").
    auto p = preview(home.path() / "missing.csv");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "vault is locked");
    auto e = execute({candidate("a", "a.example.com", {"F"})});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "vault is locked");
    EXPECT_TRUE(raw().app_data.sessions.empty());
    EXPECT_TRUE(raw().app_data.folders.empty());
    EXPECT_TRUE(files->writes.empty());
}

TEST_F(ImportCommandsTest, ExecuteReusesFoldersMapsAuthAndSurvivesARestart) {
    unlock();
    auto& data = raw().app_data;
    data.folders = {
        models::Folder{"prod", "Prod", std::nullopt, "#123456", 4},
        models::Folder{"other", "Other", std::nullopt, "#123456", 5},
        models::Folder{"nested-prod", "Prod", std::string("other"), "#123456", 6},
    };
    auto duplicate = candidate("dup", "dup.example.com");
    duplicate.is_duplicate = true;  // selected again by the user: imported anyway
    auto unselected = candidate("skip", "skip.example.com", {"New"});
    unselected.selected = false;
    const std::vector<ImportCandidate> request = {
        candidate("key", "k.example.com", {"Prod", "Web"}, "key", " ~/.ssh/id_ed25519 "),
        candidate("relative-key", "r.example.com", {"Prod", "Web"}, "key", "keys/id_rsa"),
        candidate("password-with-path", "p.example.com", {"Prod", "Web"}, "password", "/keys/k"),
        unselected,
        candidate("top", "t.example.com"),
        duplicate,
        candidate("key-without-path", "n.example.com", {}, "key"),
    };
    auto result = execute(request);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().imported, 6u);
    EXPECT_EQ(result.value().folders_created, 1u);
    EXPECT_EQ(result.value().skipped, 1u);
    EXPECT_TRUE(result.value().errors.empty());
    EXPECT_EQ(files->writes["data.json"], 1);
    EXPECT_EQ(files->writes.count("credentials.json"), 0u);  // no credential changes

    const auto& after = raw().app_data;
    ASSERT_EQ(after.folders.size(), 4u);
    const models::Folder& web = after.folders[3];
    EXPECT_EQ(web.name, "Web");
    EXPECT_EQ(web.parent_id, std::optional<std::string>("prod"));  // the top-level Prod
    EXPECT_EQ(web.color, "#8b949e");
    EXPECT_EQ(web.sort_order, 0);
    ASSERT_EQ(after.sessions.size(), 6u);
    const std::pair<models::AuthMethod, std::optional<std::string>> expected[] = {
        {models::AuthMethod::private_key("~/.ssh/id_ed25519"), web.id},
        {models::AuthMethod::password(), web.id},
        {models::AuthMethod::password(), web.id},
        {models::AuthMethod::password(), std::nullopt},
        {models::AuthMethod::password(), std::nullopt},
        {models::AuthMethod::password(), std::nullopt},
    };
    std::set<std::string> ids;
    for (std::size_t i = 0; i < after.sessions.size(); ++i) {
        EXPECT_EQ(after.sessions[i].auth_method, expected[i].first) << after.sessions[i].name;
        EXPECT_EQ(after.sessions[i].folder_id, expected[i].second) << after.sessions[i].name;
        EXPECT_EQ(after.sessions[i].sort_order, 0);
        ids.insert(after.sessions[i].id);
    }
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_FALSE(raw().passwords.count(after.sessions[0].id));

    // Read back by a new store, as after a restart.
    const models::AppData in_memory = after;
    open_store();
    EXPECT_EQ(raw().app_data, in_memory);
    EXPECT_TRUE(raw().unreadable_paths.empty());
}

TEST_F(ImportCommandsTest, NothingToDoWritesNothing) {
    unlock();
    auto none = execute({});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(models::to_compact_json(none.value()),
              R"({"imported":0,"folders_created":0,"skipped":0,"errors":[]})");
    auto off = candidate("a", "a.example.com");
    off.selected = false;
    auto skipped = execute({off, off});
    ASSERT_TRUE(skipped.ok());
    EXPECT_EQ(skipped.value().skipped, 2u);
    EXPECT_TRUE(files->writes.empty());
}

TEST_F(ImportCommandsTest, AFailedWriteLeavesNothingForALaterSave) {
    unlock();
    const models::AppData before = raw().app_data;
    files->fail_writes = true;
    auto result = execute({candidate("a", "a.example.com", {"F", "G"}), candidate("b", "b.example.com", {"F"})});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().imported, 0u);
    EXPECT_EQ(result.value().folders_created, 0u);
    const std::string why = "No space left on device at path ";
    ASSERT_EQ(result.value().errors.size(), 4u);
    const char* prefixes[] = {"Failed to create folder 'F': ", "Failed to create folder 'G': ", "Failed to import 'a': ",
                              "Failed to import 'b': "};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(result.value().errors[i].starts_with(prefixes[i] + why))
        << result.value().errors[i];
    EXPECT_EQ(raw().app_data, before);

    // The next successful save writes only what that save is about.
    files->fail_writes = false;
    auto folder = models::Folder{"x", "X", std::nullopt, "#000000", 0};
    auto saved = run_on_pool(raw().save_folder(folder));
    ASSERT_TRUE(saved.ok()) << saved.error();
    open_store();
    EXPECT_TRUE(raw().app_data.sessions.empty());
    EXPECT_EQ(raw().app_data.folders, std::vector<models::Folder>{folder});
}

TEST_F(ImportCommandsTest, AStoreThatCouldNotReadItsFileRefusesEveryItem) {
    files->fail_reads_of = "data.json";
    write_bytes(data_dir() / "data.json", "{}");
    open_store();
    ASSERT_EQ(raw().unreadable_paths.size(), 1u);
    unlock();
    auto result = execute({candidate("a", "a.example.com", {"F"})});
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.value().errors.size(), 2u);
    EXPECT_TRUE(result.value().errors[0].starts_with("Failed to create folder 'F': Refusing to save: "))
        << result.value().errors[0];
    EXPECT_TRUE(result.value().errors[1].starts_with("Failed to import 'a': Refusing to save: "));
    EXPECT_TRUE(raw().app_data.folders.empty());
}

TEST_F(ImportCommandsTest, ThroughTheCommandTable) {
    using namespace std::chrono_literals;
    asio::thread_pool pool{2};
    bridge::CommandTable table(pool.get_executor());
    AppState state{store, std::make_shared<ssh::SshManager>(), std::make_shared<sftp::SftpManager>(),
                   ssh::new_host_key_state(), std::make_shared<ai::AiManager>()};
    register_commands(table, state, bridge::AppHandle());
    auto call = [&](const std::string& name, std::string args) {
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        auto future = promise->get_future();
        EXPECT_TRUE(table.dispatch(name, bridge::ArgsText(std::move(args)),
                                   [promise](bridge::Outcome o) { promise->set_value(std::move(o)); }));
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    };
    unlock();
    const fs::path file = home.path() / "list.csv";
    write_bytes(file, "name,host,port,username,auth_type,key_path\nweb,web.example.com,2222,u,key,~/.ssh/k\n");
    // No format: the name decides.
    auto preview = call("import_preview", nlohmann::json{{"path", file.string()}}.dump());
    ASSERT_TRUE(preview.ok) << preview.body;
    auto body = nlohmann::json::parse(preview.body);
    EXPECT_EQ(body["format"], "CSV");
    EXPECT_EQ(body["source_file"], "list.csv");
    ASSERT_EQ(body["candidates"].size(), 1u);
    // The UI sends back what it received; here in the [[...]] form.
    auto imported = call("import_execute", nlohmann::json{{"request", nlohmann::json::array({body["candidates"]})}}.dump());
    ASSERT_TRUE(imported.ok) << imported.body;
    EXPECT_EQ(imported.body, R"({"imported":1,"folders_created":0,"skipped":0,"errors":[]})");
    ASSERT_EQ(raw().app_data.sessions.size(), 1u);
    EXPECT_EQ(raw().app_data.sessions[0].auth_method, models::AuthMethod::private_key("~/.ssh/k"));
    pool.join();
}

TEST(ImportRequestJson, ObjectAndArrayFormsAndTheirErrors) {
    const std::string c =
        R"({"temp_id":"t","name":"n","host":"h","port":22,"username":"u","auth_type":"key","key_path":null,)"
        R"("folder_path":["A"],"source_format":"CSV","is_duplicate":false,"selected":true,"extra":1})";
    const std::string as_array = R"(["t","n","h",22,"u","key",null,["A"],"CSV",false,true])";
    auto read = [](const std::string& text) { return models::json::read<ImportRequest>(nlohmann::json::parse(text)); };
    for (const std::string& form : {R"({"candidates":[)" + c + "]}", "[[" + c + "]]", "[[" + as_array + "]]"}) {
        auto r = read(form);
        ASSERT_TRUE(r.ok()) << form << ": " << r.error();
        ASSERT_EQ(r.value().candidates.size(), 1u);
        EXPECT_EQ(test::summary(r.value().candidates[0]), "n|h|22|u|key|-|A");
    }
    // An absent key_path means none; every other key is required.
    auto without_key = nlohmann::json::parse(c);
    without_key.erase("key_path");
    EXPECT_TRUE(models::json::read<ImportCandidate>(without_key).ok());
    auto without_host = nlohmann::json::parse(c);
    without_host.erase("host");
    EXPECT_EQ(models::json::read<ImportCandidate>(without_host).error(), "missing field `host`");
    EXPECT_EQ(read(R"({"candidates":[5]})").error(), "invalid type: integer `5`, expected struct ImportCandidate");
    EXPECT_EQ(read(R"("x")").error(), "invalid type: string \"x\", expected struct ImportRequest");
    EXPECT_EQ(read(R"({})").error(), "missing field `candidates`");
    EXPECT_EQ(read(R"([[["t"]]])").error(), "invalid length 1, expected struct ImportCandidate with 11 elements");

    // The written form: eleven keys in order, key_path null when absent.
    ImportCandidate written = models::json::read<ImportCandidate>(nlohmann::json::parse(c)).value();
    EXPECT_EQ(models::to_compact_json(written),
              R"({"temp_id":"t","name":"n","host":"h","port":22,"username":"u","auth_type":"key","key_path":null,)"
              R"("folder_path":["A"],"source_format":"CSV","is_duplicate":false,"selected":true})");
}

}  // namespace

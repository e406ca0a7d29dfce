// The program's own export file against an independent writer and reader
// (tests/fixtures/native_export_file.py, on Debian's Argon2 and AES-GCM): our export read
// back by it, its files (hostile ones among them) imported by us into a real store in a
// temporary home. Also the pure rules: selection, private-key test, key-file names.

#include "import/import.hpp"
#include "import/native_file.hpp"
#include "import_support.hpp"
#include "support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>

using namespace tarnowick;
using namespace tarnowick::import;
using session_store::SessionStore;
using test::read_bytes;
using test::run_on_pool;
using test::write_bytes;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view fake_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAAfakefakefake\n-----END OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view ai_key = "__ai_api_key__openai";
// A hang must fail the test, not stall the suite for the pool's default minute.
constexpr std::chrono::seconds limit{40};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the independent script and returns what it printed.
std::string run_script(const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 " + quoted(TARNOWICK_SOURCE_DIR "/tests/fixtures/native_export_file.py");
    for (const auto& a : args) command += " " + quoted(a);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start " + command);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) throw std::runtime_error("the fixture script failed: " + command);
    return out;
}

// Makes a file of exactly size bytes that looks like a PEM private key.
std::string pem_of_size(std::size_t size) {
    const std::string head = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string tail = "\n-----END OPENSSH PRIVATE KEY-----\n";
    return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

models::Session session(std::string id, std::string host, models::AuthMethod auth = models::AuthMethod::password(),
                        std::optional<std::string> folder = std::nullopt) {
    return models::Session{id, "name of " + id, std::move(host), 22, "deploy", std::move(auth), std::move(folder), 0};
}

models::Folder folder(std::string id, std::optional<std::string> parent = std::nullopt) {
    return models::Folder{id, "folder " + id, std::move(parent), "#8b949e", 0};
}

// One store in the current HOME, its vault open under a fixed key.
struct Store {
    Store() {
        handle = std::make_shared<runtime::Locked<SessionStore>>(data_dir(), session_store::Seams{});
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(7);
        raw().set_encryption_key(crypto::VaultKey(bytes));
        raw().touch_activity();
    }
    static fs::path data_dir() { return fs::path(std::getenv("HOME")) / ".tarnowick"; }
    SessionStore& raw() { return **handle->try_lock(); }

    std::string seal(std::string_view text) { return crypto::encrypt_with_key(text, *raw().encryption_key).value(); }
    // The credential's plain text, or "(none)", or "(undecryptable)".
    std::string open(const std::string& name) {
        auto it = raw().passwords.find(name);
        if (it == raw().passwords.end()) return "(none)";
        auto plain = crypto::decrypt_with_key(it->second, *raw().encryption_key);
        return plain.ok() ? std::string(plain.value().view()) : "(undecryptable)";
    }
    const models::Session* find(std::string_view host) {
        for (const auto& s : raw().app_data.sessions)
            if (s.host == host) return &s;
        return nullptr;
    }

    Result<std::string> export_all(std::string password) {
        return run_on_pool(export_native_cmd(handle, crypto::SecretString(password), std::nullopt, std::nullopt), limit);
    }
    Result<NativeImportCounts> import(std::string content, std::string password) {
        return run_on_pool(import_native_cmd(handle, std::move(content), crypto::SecretString(password)), limit);
    }

    session_store::StoreHandle handle;
};

std::string counts(const Result<NativeImportCounts>& result) {
    return result.ok() ? result.value().to_json().dump() : "error: " + result.error();
}

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
    return out;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(NativeFileRules, KeyFileNamesAreSafeAndShort) {
    const std::pair<std::string, std::string> cases[] = {
        {"id_rsa", "id_rsa"},
        {"my key (work).pem", "my_key__work_.pem"},
        {"../id_rsa", "_id_rsa"},
        {".hidden", "hidden"},
        {"...", "key"},
        {"", "key"},
        {"cl\xC3\xA9-\xF0\x9F\x94\x91", "cl_-_"},  // one "_" per character, whatever its length
        {std::string(300, 'k'), std::string(100, 'k')},
        {"." + std::string(120, 'x') + ".pem", std::string(100, 'x')},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_key_file_name(name), expected) << name;
}

TEST(NativeFileRules, WhatLooksLikeAPrivateKey) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(fake_key), true},
        {"\n \xE2\x80\x83-----BEGIN RSA PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY-----\n", true},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII\n", true},  // the label's end is in the begin line
        {"-----BEGIN OPENSSH KEY-----\nMII\n-----END OPENSSH KEY-----\n", false},
        {"-----BEGIN EC PRIVATE KEY-----", true},
        {"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n", false},
        {"-----BEGIN PUBLIC KEY-----\nMII\n-----END PUBLIC KEY-----\n", false},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI tarnowick PRIVATE KEY-----", false},
        {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
        {"PuTTY-User-Key-File-", true},
        {"putty-user-key-file-3: ssh-ed25519\n", false},
        {"-----BEGIN ", false},  // ten bytes or fewer after the white space
        {std::string(fake_key) + "\xFF", false},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(looks_like_private_key(bytes), expected) << bytes;
}

TEST(NativeFileRules, SelectionTakesSubtreesAndTheAncestorsAsEmptyContainers) {
    // top > mid > leaf; top also holds the session "in-top"; "loose" is at the top level;
    // c1 and c2 are each other's parents.
    models::AppData data;
    data.folders = {folder("top"), folder("mid", "top"), folder("leaf", "mid"), folder("other"), folder("c1", "c2"),
                    folder("c2", "c1")};
    data.sessions = {session("in-top", "a", {}, "top"),     session("in-mid", "b", {}, "mid"),
                     session("in-leaf", "c", {}, "leaf"),   session("loose", "d"),
                     session("in-other", "e", {}, "other"), session("in-cycle", "f", {}, "c1")};
    struct Case {
        std::vector<std::string> sessions, folders;
        std::vector<std::string> expected_sessions, expected_folders;
    };
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{}, {"mid"}, {"in-mid", "in-leaf"}, {"top", "mid", "leaf"}},
        {{"in-leaf"}, {}, {"in-leaf"}, {"top", "mid", "leaf"}},
        {{"loose", "nothing"}, {"gone"}, {"loose"}, {}},
        {{"in-other"}, {"leaf"}, {"in-leaf", "in-other"}, {"top", "mid", "leaf", "other"}},
        {{}, {"c1"}, {"in-cycle"}, {"c1", "c2"}},
    };
    for (const auto& c : cases) {
        const Selection picked = export_selection(data, c.sessions, c.folders);
        std::vector<std::string> sessions, folders;
        for (const auto& s : picked.sessions) sessions.push_back(s.id);
        for (const auto& f : picked.folders) folders.push_back(f.id);
        EXPECT_EQ(sessions, c.expected_sessions) << ::testing::PrintToString(c.folders);
        EXPECT_EQ(folders, c.expected_folders) << ::testing::PrintToString(c.folders);
    }
}

TEST(NativeFileRules, TheWriterLaysOutAnEmptyExportExactly) {
    ExportWrapper file;
    file.salt = "c2FsdA==";
    file.data.canary = "Y2FuYXJ5";
    EXPECT_EQ(write_export_file(file).value(),
              "{\n  \"salt\": \"c2FsdA==\",\n  \"data\": {\n    \"version\": 2,\n    \"canary\": \"Y2FuYXJ5\",\n"
              "    \"sessions\": [],\n    \"folders\": [],\n    \"credentials\": {},\n    \"saved_commands\": []\n  }\n}");
    auto read = read_export_file(write_export_file(file).value());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), file);
}

class NativeExport : public ::testing::Test {
protected:
    test::TempHome home;
    Store store;
};

TEST_F(NativeExport, TheIndependentReaderOpensAFullExport) {
    const fs::path out = home.path() / "keys-out";
    write_bytes(out / "id_ed25519", std::string(fake_key));
    write_bytes(out / "target_name", std::string(fake_key) + "# via a link\n");
    fs::create_directories(home.path() / "links");
    fs::create_symlink(out / "target_name", home.path() / "links" / "mykey");
    write_bytes(out / "at_limit", pem_of_size(max_key_file_bytes));
    write_bytes(out / "over_limit", pem_of_size(max_key_file_bytes + 1));
    write_bytes(out / "id_ed25519.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPRIVATEKEY----- me@host\n");
    write_bytes(out / "cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    write_bytes(out / "work.ppk", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n");
    write_bytes(out / "latin1", std::string(fake_key) + "\xE9\n");
    write_bytes(Store::data_dir() / "stolen", std::string(fake_key));
    write_bytes(Store::data_dir() / "keys" / "id_kept", std::string(fake_key) + "# imported before\n");
    ASSERT_EQ(::mkfifo((home.path() / "pipe").c_str(), 0600), 0);

    // Key path, and the file name the export should carry (empty: no key entry).
    const std::vector<std::pair<std::string, std::string>> keys = {
        {(out / "id_ed25519").string(), "id_ed25519"},
        {"~/keys-out/id_ed25519", "id_ed25519"},
        {(home.path() / "links" / "mykey").string(), "target_name"},
        {(out / "at_limit").string(), "at_limit"},
        {(out / "over_limit").string(), ""},
        {(out / "id_ed25519.pub").string(), ""},
        {(out / "cert.pem").string(), ""},
        {(out / "work.ppk").string(), "work.ppk"},
        {(out / "latin1").string(), ""},
        {(Store::data_dir() / "stolen").string(), ""},
        {"~/.tarnowick/keys/id_kept", "id_kept"},
        {"/dev/zero", ""},
        {(home.path() / "pipe").string(), ""},
        {(home.path() / "missing").string(), ""},
        {"", ""},
    };
    auto& data = store.raw().app_data;
    data.folders = {folder("f-top"), folder("f-sub", "f-top")};
    data.sessions.push_back(session("s-pw", "pw.example.com", models::AuthMethod::password(), "f-sub"));
    data.sessions.push_back(session("s-broken", "broken.example.com"));
    for (std::size_t i = 0; i < keys.size(); ++i)
        data.sessions.push_back(session(fmt::format("k{}", i), fmt::format("k{}.example.com", i),
                                        models::AuthMethod::private_key(keys[i].first)));
    data.saved_commands.push_back(models::SavedCommand{"c1", "uptime", "Load", "s-pw", "Ops", 0});
    data.command_categories.push_back(models::CommandCategory{"cat", "Ops", 0});
    store.raw().passwords["s-pw"] = store.seal("pw one");
    store.raw().passwords[std::string(ai_key)] = store.seal("sk-live");
    std::array<std::uint8_t, 32> other{};
    store.raw().passwords["s-broken"] = crypto::encrypt_with_key("lost", crypto::VaultKey(other)).value();
    store.raw().last_activity.reset();
    store.raw().touch_activity();
    const auto activity_before = store.raw().last_activity;

    auto text = store.export_all("export pw");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_GE(store.raw().last_activity, activity_before);
    write_bytes(home.path() / "out.tarnowick", text.value());
    const Json seen = Json::parse(run_script({"read", (home.path() / "out.tarnowick").string(), "export pw"}));

    EXPECT_TRUE(seen["layout"].get<bool>());
    EXPECT_EQ(seen["outer_members"], Json::parse(R"(["salt","data"])"));
    EXPECT_EQ(seen["data_members"], Json::parse(R"(["version","canary","sessions","folders","credentials",
                                                    "saved_commands","keys","dropped_credentials"])"));
    EXPECT_EQ(seen["salt_text_length"], 44);
    EXPECT_EQ(seen["salt_bytes"], 32);
    EXPECT_EQ(seen["version"], 2);
    EXPECT_TRUE(seen["canary"].get<bool>());
    EXPECT_EQ(seen["sessions"], Json::parse(models::OutJson(data.sessions).dump()));
    EXPECT_EQ(seen["folders"], Json::parse(models::OutJson(data.folders).dump()));
    EXPECT_EQ(seen["saved_commands"], Json::parse(models::OutJson(data.saved_commands).dump()));
    // Every credential travels, the AI provider key too; the one that does not open under
    // the vault key is left out and counted.
    EXPECT_EQ(seen["credentials"], Json::parse(R"({"s-pw":"pw one","__ai_api_key__openai":"sk-live"})"));
    EXPECT_EQ(seen["dropped_credentials"], 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string id = fmt::format("k{}", i);
        SCOPED_TRACE(keys[i].first);
        if (keys[i].second.empty()) {
            EXPECT_FALSE(seen["keys"].contains(id));
            continue;
        }
        ASSERT_TRUE(seen["keys"].contains(id));
        EXPECT_EQ(seen["keys"][id]["file_name"], keys[i].second);
        const fs::path resolved = keys[i].first.starts_with("~/") ? home.path() / keys[i].first.substr(2)
                                                                   : fs::path(keys[i].first);
        EXPECT_EQ(seen["keys"][id]["bytes"], crypto::base64_encode(read_bytes(resolved)));
    }
}

TEST_F(NativeExport, ASelectionCarriesOnlyItsSessionsCredentials) {
    auto& data = store.raw().app_data;
    data.folders = {folder("f-top"), folder("f-sub", "f-top")};
    data.sessions = {session("in-top", "a.example.com", {}, "f-top"), session("in-sub", "b.example.com", {}, "f-sub")};
    data.saved_commands.push_back(models::SavedCommand{"c1", "uptime", "", std::nullopt, std::nullopt, 0});
    store.raw().passwords["in-top"] = store.seal("top pw");
    store.raw().passwords["in-sub"] = store.seal("sub pw");
    store.raw().passwords[std::string(ai_key)] = store.seal("sk-live");

    struct Case {
        std::optional<std::vector<std::string>> sessions, folders;
        std::vector<std::string> expected_sessions, expected_credentials;
    };
    const Case cases[] = {
        {std::vector<std::string>{}, std::vector<std::string>{}, {}, {}},
        {std::nullopt, std::vector<std::string>{"f-sub"}, {"in-sub"}, {"in-sub"}},
    };
    for (const auto& c : cases) {
        // The command leaves the password's length to the page: an empty one is taken.
        auto text = run_on_pool(export_native_cmd(store.handle, crypto::SecretString(""), c.sessions, c.folders),
                                limit);
        ASSERT_TRUE(text.ok()) << text.error();
        auto file = read_export_file(text.value());
        ASSERT_TRUE(file.ok()) << file.error();
        std::vector<std::string> sessions, credentials;
        for (const auto& s : file.value().data.sessions) sessions.push_back(s.id);
        for (const auto& [name, cipher] : file.value().data.credentials) credentials.push_back(name);
        EXPECT_EQ(sessions, c.expected_sessions);
        EXPECT_EQ(credentials, c.expected_credentials);
        EXPECT_TRUE(file.value().data.saved_commands.empty());
        EXPECT_TRUE(file.value().data.keys.empty());
        EXPECT_TRUE(file.value().data.canary.has_value());
        EXPECT_EQ(crypto::base64_decode(file.value().salt).value().size(), 32u);
        EXPECT_EQ(text.value().find("\"keys\""), std::string::npos);
    }
}

TEST_F(NativeExport, ALockedVaultExportsNothingButImportsWithTheRememberedKey) {
    // A real master password, so that the remembered key can be checked against it.
    auto& raw = store.raw();
    raw.encryption_key.reset();
    ASSERT_TRUE(run_on_pool(raw.setup_master_password(crypto::SecretString("master pw"), std::nullopt)).ok());
    raw.app_data.sessions.push_back(session("a0000000-0000-4000-8000-00000000000a", "pw.example.com"));
    raw.passwords["a0000000-0000-4000-8000-00000000000a"] = store.seal("pw one");
    auto text = store.export_all("export pw");
    ASSERT_TRUE(text.ok()) << text.error();
    raw.app_data.sessions.clear();
    raw.passwords.clear();
    const std::string key_text = crypto::base64_encode(raw.encryption_key->bytes());
    raw.encryption_key.reset();

    auto locked = store.export_all("export pw");
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "Store is locked. Enter master password first.");
    EXPECT_EQ(counts(store.import(text.value(), "export pw")), "error: vault is locked");

    write_bytes(raw.session_key_path, key_text);
    auto remembered = store.export_all("export pw");
    ASSERT_FALSE(remembered.ok());
    EXPECT_EQ(remembered.error(), "Store is locked. Enter master password first.");
    EXPECT_FALSE(raw.encryption_key.has_value());
    EXPECT_EQ(counts(store.import(text.value(), "export pw")), "[1,0]");
    EXPECT_EQ(store.open("a0000000-0000-4000-8000-00000000000a"), "pw one");
}

class NativeImport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures_ = new test::TempHome;
        run_script({"write-all", (fixtures_->path() / "files").string(), password});
    }
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
    }
    static std::string fixture(const std::string& kind) {
        return read_bytes(fixtures_->path() / "files" / (kind + ".tarnowick"));
    }

    static constexpr const char* password = "correct horse 1";
    static inline test::TempHome* fixtures_ = nullptr;
};

TEST_F(NativeImport, FilesOfTheIndependentWriter) {
    const std::string full = fixture("full");
    const std::string stored_session = "b0000000-0000-4000-8000-000000000001";
    const std::string stored_credential = "b0000000-0000-4000-8000-000000000002";
    const std::string twice = "b0000000-0000-4000-8000-000000000003";
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

    struct Case {
        std::string name;
        std::string content;
        std::string password;
        std::function<void(Store&)> prepare;
        std::string outcome;  // "[n,m]" or "error: " and the message
        bool prefix;          // the message is only the start of the error
        std::function<void(Store&)> check;
    };
    const std::vector<Case> cases = {
        {"every member", full, password, {}, "[3,2]", false,
         [&](Store& s) {
             const auto* web = s.find("web1.example.com");
             ASSERT_TRUE(web);
             EXPECT_EQ(web->id, "a0000000-0000-4000-8000-000000000001");
             EXPECT_EQ(web->folder_id, "f0000000-0000-4000-8000-000000000002");
             EXPECT_EQ(web->sort_order, 3);
             EXPECT_EQ(s.open(web->id), "s3cret pw");
             EXPECT_EQ(s.find("db.example.com")->auth_method, models::AuthMethod::private_key("~/.tarnowick/keys/id_ed25519"));
             EXPECT_EQ(s.find("cache.example.com")->auth_method, models::AuthMethod::private_key("/nonexistent/id_rsa"));
             EXPECT_EQ(read_bytes(Store::data_dir() / "keys/id_ed25519"), fake_key);
             EXPECT_EQ(mode_of(Store::data_dir() / "keys/id_ed25519"), 0600u);
             EXPECT_EQ(mode_of(Store::data_dir() / "keys"), 0700u);
             EXPECT_EQ(s.open(std::string(ai_key)), "(none)");  // provider keys are never imported
             ASSERT_EQ(s.raw().app_data.saved_commands.size(), 1u);
             EXPECT_EQ(s.raw().app_data.saved_commands[0].category, "Ops");
             EXPECT_TRUE(s.raw().app_data.command_categories.empty());
             // The files hold what memory holds.
             EXPECT_EQ(read_bytes(s.raw().data_path), models::to_pretty_json(s.raw().app_data));
             EXPECT_EQ(read_bytes(s.raw().credentials_path),
                       models::to_pretty_json(models::CredentialsFile{s.raw().passwords}));
         }},
        {"the same file twice", full, password, [&](Store& s) { ASSERT_EQ(counts(s.import(full, password)), "[3,2]"); },
         "[0,0]", false,
         [&](Store& s) {
             EXPECT_EQ(s.raw().app_data.sessions.size(), 3u);
             EXPECT_EQ(files_in(Store::data_dir() / "keys"), std::set<std::string>{"id_ed25519"});
         }},
        {"stored duplicates", full, password,
         [&](Store& s) {
             auto web = session("kept-web", "WEB1.example.com");
             s.raw().app_data.sessions.push_back(web);
             s.raw().passwords["kept-web"] = s.seal("kept pw");
             s.raw().app_data.sessions.push_back(
                 models::Session{"kept-db", "db", "db.example.com", 2222, "admin",
                                 models::AuthMethod::private_key("~/gone/id_ed25519"), std::nullopt, 0});
             write_bytes(Store::data_dir() / "keys/id_ed25519", "another key");
         },
         "[1,2]", false,
         [&](Store& s) {
             EXPECT_EQ(s.open("kept-web"), "kept pw");
             EXPECT_EQ(s.open("a0000000-0000-4000-8000-000000000001"), "(none)");
             EXPECT_EQ(s.find("db.example.com")->auth_method,
                       models::AuthMethod::private_key("~/.tarnowick/keys/id_ed25519-1"));
             EXPECT_EQ(read_bytes(Store::data_dir() / "keys/id_ed25519"), "another key");
             EXPECT_EQ(read_bytes(Store::data_dir() / "keys/id_ed25519-1"), fake_key);
         }},
        {"a duplicate whose password was reset", full, password,
         [&](Store& s) { s.raw().app_data.sessions.push_back(session("kept-web", "web1.example.com")); }, "[2,2]",
         false, [&](Store& s) { EXPECT_EQ(s.open("kept-web"), "s3cret pw"); }},
        {"wrong password", full, "wrong horse", {}, "error: Wrong password for this export file.", false, {}},
        {"tampered canary", fixture("tampered-canary"), password, {}, "error: Wrong password for this export file.",
         false, {}},
        {"tampered credential", fixture("tampered-credential"), password, {}, "[3,2,1]", false,
         [&](Store& s) {
             EXPECT_EQ(s.open("a0000000-0000-4000-8000-000000000001"), "(none)");
             EXPECT_EQ(s.raw().passwords.size(), 0u);
         }},
        {"colliding ids", fixture("colliding-ids"), password,
         [&](Store& s) {
             s.raw().app_data.sessions.push_back(session(stored_session, "stored.example.com"));
             s.raw().passwords[stored_session] = s.seal("stored pw");
             s.raw().passwords[stored_credential] = s.seal("orphan");
         },
         "[4,0]", false,
         [&](Store& s) {
             EXPECT_EQ(s.open(stored_session), "stored pw");
             EXPECT_EQ(s.open(stored_credential), "orphan");
             EXPECT_EQ(s.find("stored.example.com")->id, stored_session);
             const auto* one = s.find("new1.example.com");
             const auto* two = s.find("new2.example.com");
             ASSERT_TRUE(one && two);
             EXPECT_TRUE(std::regex_match(one->id, uuid)) << one->id;
             EXPECT_EQ(s.open(one->id), "file pw 1");
             EXPECT_TRUE(std::regex_match(two->id, uuid)) << two->id;
             EXPECT_EQ(s.open(two->id), "file pw 2");
             EXPECT_EQ(two->auth_method, models::AuthMethod::private_key("~/.tarnowick/keys/id_two"));
             EXPECT_EQ(s.find("new3.example.com")->id, twice);
             EXPECT_NE(s.find("new4.example.com")->id, twice);
             EXPECT_EQ(s.open(s.find("new4.example.com")->id), "file pw 3");
             std::set<std::string> ids;
             for (const auto& session : s.raw().app_data.sessions) ids.insert(session.id);
             EXPECT_EQ(ids.size(), 5u);
             ASSERT_EQ(s.raw().app_data.saved_commands.size(), 1u);
             EXPECT_EQ(s.raw().app_data.saved_commands[0].session_id, one->id);
         }},
        {"ids reserved for AI provider keys", fixture("reserved-ids"), password,
         [&](Store& s) { s.raw().passwords[std::string(ai_key)] = s.seal("sk-stored"); }, "[2,0]", false,
         [&](Store& s) {
             EXPECT_EQ(s.open(std::string(ai_key)), "sk-stored");
             for (const char* host : {"ai.example.com", "odd.example.com"}) {
                 const auto* added = s.find(host);
                 ASSERT_TRUE(added) << host;
                 EXPECT_TRUE(std::regex_match(added->id, uuid)) << added->id;
             }
             EXPECT_EQ(s.open(s.find("ai.example.com")->id), "planted key");
             EXPECT_EQ(s.open(s.find("odd.example.com")->id), "odd pw");
             EXPECT_EQ(s.raw().passwords.size(), 3u);
         }},
        {"a key path of /dev/zero", fixture("dev-zero"), password, {}, "[1,0]", false,
         [&](Store& s) {
             EXPECT_EQ(s.find("zero.example.com")->auth_method, models::AuthMethod::private_key("/dev/zero"));
             auto again = s.export_all("pw");
             ASSERT_TRUE(again.ok()) << again.error();
             EXPECT_TRUE(read_export_file(again.value()).value().data.keys.empty());
         }},
        {"huge content", full + std::string(max_native_file_bytes, ' '), password, {},
         "error: Import file too large (max 50 MB)", false, {}},
        {"version 1 without canary or credentials", fixture("v1-nocanary-empty"), "any password at all", {}, "[1,0]",
         false, {}},
        {"version 1 without canary, a wrong password", fixture("v1-nocanary-creds"), "wrong horse", {},
         "error: Wrong password for this export file.", false, {}},
        {"version 1 without canary", fixture("v1-nocanary-creds"), password, {}, "[1,0]", false,
         [&](Store& s) { EXPECT_EQ(s.open("a0000000-0000-4000-8000-000000000001"), "old pw"); }},
        {"version 2 without canary", fixture("v2-nocanary"), password, {},
         "error: Invalid .tarnowick file: missing password check.", false, {}},
        {"version 3 without canary", fixture("v3-nocanary"), password, {},
         "error: Invalid .tarnowick file: missing password check.", false, {}},
        {"salt without padding", fixture("bad-salt"), password, {}, "error: Invalid salt: Invalid padding", false, {}},
        {"salt of 7 bytes", fixture("short-salt"), password, {}, "error: KDF task failed: ", true, {}},
        {"a member given twice", fixture("dup-member"), password, {},
         "error: Invalid .tarnowick file: duplicate field `sessions`", true, {}},
        {"no folders member", fixture("missing-folders"), password, {},
         "error: Invalid .tarnowick file: missing field `folders`", true, {}},
        {"no saved commands or keys members", fixture("no-optional-members"), password, {}, "[1,0]", false, {}},
        {"key files", fixture("key-files"), password,
         [&](Store&) {
             fs::create_directories(Store::data_dir() / "keys");
             ASSERT_EQ(::mkfifo((Store::data_dir() / "keys/my_key__work_.pem").c_str(), 0600), 0);
         },
         "[8,0]", false,
         [&](Store& s) {
             const std::pair<const char*, std::string> paths[] = {
                 {"named0.example.com", "~/.tarnowick/keys/key"},
                 {"named1.example.com", "~/.tarnowick/keys/_.._.bashrc"},
                 {"named2.example.com", "~/.tarnowick/keys/" + std::string(100, 'k')},
                 {"named3.example.com", "~/.tarnowick/keys/my_key__work_.pem-1"},
                 {"limit.example.com", "~/.tarnowick/keys/at_limit"},
                 {"over.example.com", "/elsewhere/over"},
                 {"garbled.example.com", "/elsewhere/bad"},
                 {"same.example.com", "~/.tarnowick/keys/key"},
             };
             for (const auto& [host, path] : paths)
                 EXPECT_EQ(s.find(host)->auth_method, models::AuthMethod::private_key(path)) << host;
             EXPECT_EQ(read_bytes(Store::data_dir() / "keys/at_limit").size(), max_key_file_bytes);
             EXPECT_EQ(files_in(Store::data_dir() / "keys"),
                       (std::set<std::string>{"key", "_.._.bashrc", std::string(100, 'k'), "my_key__work_.pem",
                                              "my_key__work_.pem-1", "at_limit"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome case_home;
        Store store;
        if (c.prepare) c.prepare(store);
        const auto before = store.raw().last_activity;
        const auto result = store.import(c.content, c.password);
        if (c.prefix)
            EXPECT_THAT(counts(result), StartsWith(c.outcome));
        else
            EXPECT_EQ(counts(result), c.outcome);
        if (!result.ok()) {
            EXPECT_EQ(store.raw().last_activity, before);  // activity only on success
            EXPECT_FALSE(fs::exists(store.raw().data_path));
        }
        if (c.check && result.ok()) c.check(store);
    }
}

TEST_F(NativeImport, AnImportThatCannotBeSavedChangesNothing) {
    test::TempHome home;
    Store store;
    store.raw().app_data.sessions.push_back(session("stored", "stored.example.com"));
    store.raw().passwords["stored"] = store.seal("stored pw");
    ASSERT_TRUE(run_on_pool(store.raw().save()).ok());
    const models::AppData data_before = store.raw().app_data;
    const auto passwords_before = store.raw().passwords;
    const std::string data_file_before = read_bytes(store.raw().data_path);
    const std::string credentials_file_before = read_bytes(store.raw().credentials_path);
    const fs::path keys = Store::data_dir() / "keys";

    // A directory where a file is to replace it makes that rename fail; a file where the
    // keys folder should be makes creating it fail.
    struct Case {
        fs::path in_the_way;
        bool as_directory;
        std::string error;
    };
    const Case cases[] = {
        {store.raw().data_path, true, "Is a directory"},
        {store.raw().credentials_path, true, "Is a directory"},
        {keys, false, "File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_the_way.filename().string());
        const fs::path aside = c.in_the_way.string() + ".aside";
        if (fs::exists(c.in_the_way)) fs::rename(c.in_the_way, aside);
        if (c.as_directory)
            fs::create_directory(c.in_the_way);
        else
            write_bytes(c.in_the_way, "");
        EXPECT_EQ(counts(store.import(fixture("full"), password)), "error: " + c.error);
        EXPECT_EQ(store.raw().app_data, data_before);
        EXPECT_EQ(store.raw().passwords, passwords_before);
        EXPECT_TRUE(files_in(keys).empty());
        fs::remove_all(c.in_the_way);
        if (fs::exists(aside)) fs::rename(aside, c.in_the_way);
        EXPECT_EQ(read_bytes(store.raw().data_path), data_file_before);
        EXPECT_EQ(read_bytes(store.raw().credentials_path), credentials_file_before);
    }
    EXPECT_EQ(counts(store.import(fixture("full"), password)), "[3,2]");
}

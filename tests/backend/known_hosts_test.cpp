/*
 * Checks the store of SSH host keys: forming ids, comparing fingerprints, and loading and
 * recording entries in known_hosts.json. The lookup tests work on maps in memory, while the
 * fixture tests go through a real file in a temporary directory. Recording is a read, change and
 * rewrite of the whole file, so the tests pin down the exact bytes, the refusal to write over
 * damaged content, the absence of leftover temporary files and the survival of entries under
 * concurrent calls.
 */
#include "ssh/known_hosts.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

using namespace tarnowick;
namespace fs = std::filesystem;

namespace {

class KnownHostsTest : public ::testing::Test {
protected:
    // The directory has to be made here because recording does not create it, as a test below
    // shows. home is declared before data_dir, so its path is ready when data_dir is initialised
    // from it.
    KnownHostsTest() : data_dir(home.path() / ".tarnowick") { fs::create_directory(data_dir); }

    fs::path file() const { return data_dir / "known_hosts.json"; }

    // Binary mode keeps CRLF and invalid UTF-8 exactly as given, and truncation lets each table
    // case replace the one before. The stream closes on return, so the bytes are on file before
    // the next load.
    void write(const std::string& bytes) const {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Everything in the data directory: a left-over temporary file shows up here.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(data_dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to make the comparison
        // stable.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempHome home;
    fs::path data_dir;
};

const ssh::StoredHostKey ed25519{"ssh-ed25519", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", "1700000000"};
const ssh::StoredHostKey rsa{"ssh-rsa", "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8", "1700000123"};

// Keys stand in byte order, so "::1:22" comes before "Example.com:2222" because a colon sorts
// before a capital E. The indent is two spaces and there is no newline after the last brace.
const std::string golden = R"({
  "::1:22": {
    "key_type": "ssh-ed25519",
    "fingerprint": "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
    "first_seen": "1700000000"
  },
  "Example.com:2222": {
    "key_type": "ssh-rsa",
    "fingerprint": "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8",
    "first_seen": "1700000123"
  }
})";

// The port follows the last colon, which keeps an IPv6 address such as ::1 readable without
// brackets. Upper and lower case are preserved, so two spellings of one host name give two ids.
TEST(HostKeyId, IsHostColonPortWithoutBracketsOrFolding) {
    EXPECT_EQ(ssh::host_key_id("::1", 22), "::1:22");
    EXPECT_EQ(ssh::host_key_id("Example.COM", 2222), "Example.COM:2222");
    EXPECT_EQ(ssh::host_key_id("h", 0), "h:0");
    EXPECT_EQ(ssh::host_key_id("h", 65535), "h:65535");
}

TEST(FirstSeen, IsUnixSecondsAndZeroBefore1970) {
    using std::chrono::seconds;
    using std::chrono::system_clock;
    EXPECT_EQ(ssh::first_seen_text(system_clock::time_point(seconds(1700000000))), "1700000000");
    EXPECT_EQ(ssh::first_seen_text(system_clock::time_point(seconds(0))), "0");
    // One day before the epoch gives "0" and not "-86400", so the text never carries a minus sign.
    EXPECT_EQ(ssh::first_seen_text(system_clock::time_point(seconds(-86400))), "0");
}

// A missing id gives New, and an id whose fingerprint differs gives Changed. Both comparisons are
// exact, so a difference in case counts: in the host it leads to New, in the fingerprint to
// Changed.
TEST(LookupHostKey, StatusTable) {
    const ssh::KnownHosts hosts{{"server:22", ed25519}, {"server:2222", rsa}};
    struct Case {
        const char* name;
        std::string id;
        std::string fingerprint;
        ssh::HostStatus status;
        // The stored entry comes back for Known and also for Changed, where a caller can set the
        // old key against the new one. For New it is empty.
        std::optional<ssh::StoredHostKey> stored;
    };
    const Case cases[] = {
        {"same fingerprint", "server:22", ed25519.fingerprint, ssh::HostStatus::Known, ed25519},
        // The key type is never compared: the stored rsa type with the ed25519 print matches.
        {"fingerprint of another entry", "server:2222", ed25519.fingerprint, ssh::HostStatus::Changed, rsa},
        {"other fingerprint", "server:22", rsa.fingerprint, ssh::HostStatus::Changed, ed25519},
        {"fingerprint differs in case", "server:22", "SHA256:47deqpj8hbsa+/timw+5jceuqerkm5nmpjwzg3hsufu",
         ssh::HostStatus::Changed, ed25519},
        {"no entry for the port", "server:23", ed25519.fingerprint, ssh::HostStatus::New, std::nullopt},
        {"host differs in case", "Server:22", ed25519.fingerprint, ssh::HostStatus::New, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = ssh::lookup_host_key(hosts, c.id, c.fingerprint);
        EXPECT_EQ(found.status, c.status) << c.name;
        EXPECT_EQ(found.stored, c.stored) << c.name;
    }
}

TEST(LookupHostKey, MatchingFingerprintWithOtherKeyTypeIsKnown) {
    // The entry claims ssh-rsa but carries the ed25519 fingerprint, so a lookup that also compared
    // types could not return Known here.
    const ssh::KnownHosts hosts{{"server:22", {"ssh-rsa", ed25519.fingerprint, "1"}}};
    EXPECT_EQ(ssh::lookup_host_key(hosts, "server:22", ed25519.fingerprint).status, ssh::HostStatus::Known);
}

TEST_F(KnownHostsTest, RecordWritesTheGoldenFileAndItReadsBackByteForByte) {
    // The entries are recorded in the reverse of their order in the golden text, which shows that
    // the order in the file comes from the keys. The second call must also keep what the first one
    // wrote.
    ASSERT_TRUE(ssh::record_host_key(data_dir, "Example.com:2222", rsa).ok());
    ASSERT_TRUE(ssh::record_host_key(data_dir, "::1:22", ed25519).ok());
    EXPECT_EQ(read(), golden);
    EXPECT_EQ(entries(), std::vector<std::string>{"known_hosts.json"});

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600, with
    // no access for group or others.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto loaded = ssh::load_known_hosts(data_dir);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, (ssh::KnownHosts{{"::1:22", ed25519}, {"Example.com:2222", rsa}}));
    // Serialising the loaded map must give the same bytes again, so loading and writing lose
    // nothing from a file in this form.
    auto again = ssh::serialize_known_hosts(*loaded);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, golden);
}

TEST_F(KnownHostsTest, EmptyMapSerialisesAsBraces) {
    auto text = ssh::serialize_known_hosts({});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "{}");
}

TEST_F(KnownHostsTest, RecordReplacesOnlyItsOwnEntry) {
    write(golden);
    const ssh::StoredHostKey replacement{"ecdsa-sha2-nistp256", "SHA256:new", "1800000000"};
    ASSERT_TRUE(ssh::record_host_key(data_dir, "::1:22", replacement).ok());
    auto loaded = ssh::load_known_hosts(data_dir);
    ASSERT_TRUE(loaded.ok());
    // The whole entry is replaced, first_seen included, and the neighbour stays as it was.
    EXPECT_EQ(*loaded, (ssh::KnownHosts{{"::1:22", replacement}, {"Example.com:2222", rsa}}));
}

// A file that does not exist means no hosts yet. A file that exists with no bytes in it is
// different: it counts as damaged and fails to parse.
TEST_F(KnownHostsTest, MissingFileIsEmpty) {
    auto loaded = ssh::load_known_hosts(data_dir);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_TRUE(loaded->empty());
}

TEST_F(KnownHostsTest, ReaderAcceptsAnyWhitespaceAndExtraMembers) {
    struct Case {
        const char* name;
        std::string text;
        ssh::KnownHosts expected;
    };
    // In the last case the first fingerprint is the number 17, which would be an error by itself.
    // A later text value replaces it, so types are judged on the value that finally stands.
    const Case cases[] = {
        {"braces only", "{}", {}},
        {"braces with whitespace", " \r\n\t{ }\n", {}},
        {"compact",
         R"({"h:22":{"key_type":"ssh-rsa","fingerprint":"SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8","first_seen":"1700000123"}})",
         {{"h:22", rsa}}},
        {"members in another order, tabs and CRLF",
         "{\r\n\t\"h:22\" : {\"first_seen\":\"1700000123\",\r\n\t\"fingerprint\":"
         "\"SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8\",\"key_type\":\"ssh-rsa\"}\r\n}\r\n",
         {{"h:22", rsa}}},
        {"extra member",
         R"({"h:22":{"key_type":"ssh-rsa","comment":{"x":[1,2]},"fingerprint":"SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8","first_seen":"1700000123"}})",
         {{"h:22", rsa}}},
        // A hand-edited file: a name given twice takes its last value, at either level.
        {"host key id twice",
         R"({"h:22":{"key_type":"ssh-ed25519","fingerprint":"SHA256:old","first_seen":"1"},"x:1":{"key_type":"ssh-rsa","fingerprint":"SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8","first_seen":"1700000123"},"h:22":{"key_type":"ssh-rsa","fingerprint":"SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8","first_seen":"1700000123"}})",
         {{"h:22", rsa}, {"x:1", rsa}}},
        {"member twice",
         R"({"h:22":{"key_type":"ssh-rsa","fingerprint":17,"fingerprint":"SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8","first_seen":"1700000123"}})",
         {{"h:22", rsa}}},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto loaded = ssh::load_known_hosts(data_dir);
        ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
        EXPECT_EQ(*loaded, c.expected) << c.name;
    }
}

TEST_F(KnownHostsTest, ExtraMemberIsDroppedOnTheNextWrite) {
    // Loading keeps just the three known members, so the comment is lost once recording another
    // host rewrites the file.
    write(R"({"h:22":{"key_type":"ssh-rsa","comment":"mine","fingerprint":"SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8","first_seen":"1700000123"}})");
    ASSERT_TRUE(ssh::record_host_key(data_dir, "::1:22", ed25519).ok());
    EXPECT_EQ(read(), R"({
  "::1:22": {
    "key_type": "ssh-ed25519",
    "fingerprint": "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
    "first_seen": "1700000000"
  },
  "h:22": {
    "key_type": "ssh-rsa",
    "fingerprint": "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8",
    "first_seen": "1700000123"
  }
})");
}

// A damaged file fails the load with its reason, and recording never overwrites it.
TEST_F(KnownHostsTest, DamagedFilesFailAndAreLeftUntouched) {
    // Shared by the parse failures. The invalid UTF-8 case has a different prefix because it fails
    // while the file is being read, before any parsing.
    const std::string parse = "known_hosts.json is present but could not be parsed: ";
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"empty file", "", parse + "EOF while parsing a value at line 1 column 0"},
        {"truncated", "{\n  \"h:22\": {\n", parse + "EOF while parsing an object at line 3 column 0"},
        {"array", "[]", parse + "invalid type: sequence, expected a map at line 1 column 1"},
        {"entry not an object", R"({"h:22": "SHA256:x"})",
         parse + "invalid type: string \"SHA256:x\", expected struct StoredHostKey at line 1 column 19"},
        {"member missing", R"({"h:22": {"key_type": "ssh-rsa", "fingerprint": "SHA256:x"}})",
         parse + "missing field `first_seen` at line 1 column 59"},
        {"number for text", R"({"h:22": {"key_type": "ssh-rsa", "fingerprint": "SHA256:x", "first_seen": 17}})",
         parse + "invalid type: integer `17`, expected a string at line 1 column 76"},
        {"null for text", R"({"h:22": {"key_type": null, "fingerprint": "SHA256:x", "first_seen": "1"}})",
         parse + "invalid type: null, expected a string at line 1 column 26"},
        {"trailing text", "{} {}", parse + "trailing characters at line 1 column 4"},
        // The position is that of the later value, not of the one it replaced.
        {"member twice, the last not text",
         R"({"h:22": {"key_type": "ssh-rsa", "fingerprint": "SHA256:x", "first_seen": "1", "first_seen": 17}})",
         parse + "invalid type: integer `17`, expected a string at line 1 column 95"},
        {"not UTF-8", "{\"h\xff:22\": {}}", "Failed to read known_hosts.json: invalid utf-8 sequence of 1 bytes from index 3"},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto loaded = ssh::load_known_hosts(data_dir);
        ASSERT_FALSE(loaded.ok()) << c.name;
        EXPECT_EQ(loaded.error(), c.error) << c.name;

        // Recording loads the file first and stops with the same error. Going on with an empty map
        // would wipe the other entries, and hosts already seen would then look new.
        auto recorded = ssh::record_host_key(data_dir, "::1:22", ed25519);
        ASSERT_FALSE(recorded.ok()) << c.name;
        EXPECT_EQ(recorded.error(), c.error) << c.name;
        EXPECT_EQ(read(), c.text) << c.name;
        // No temporary file may remain after the refusal either.
        EXPECT_EQ(entries(), std::vector<std::string>{"known_hosts.json"}) << c.name;
    }
}

TEST_F(KnownHostsTest, UnreadableFileFailsWithTheReadError) {
    // A directory in the file's place makes the read fail for any user, root included, which
    // removing read permission would not.
    fs::create_directory(file());
    auto loaded = ssh::load_known_hosts(data_dir);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Failed to read known_hosts.json: Is a directory");
    auto recorded = ssh::record_host_key(data_dir, "::1:22", ed25519);
    ASSERT_FALSE(recorded.ok());
    EXPECT_EQ(recorded.error(), "Failed to read known_hosts.json: Is a directory");
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(KnownHostsTest, RecordIntoMissingDirectoryFailsWithoutCreatingAnything) {
    const auto missing = data_dir / "absent";
    // The absent file counts as an empty map, so loading passes and the failure comes at the next
    // step, creating the temporary file, as the message shows.
    auto recorded = ssh::record_host_key(missing, "::1:22", ed25519);
    ASSERT_FALSE(recorded.ok());
    EXPECT_EQ(recorded.error(), "Failed to create known_hosts temp file: No such file or directory");
    EXPECT_FALSE(fs::exists(missing));
}

// Every call rewrites the whole file. If two calls could load the same map, the later write would
// drop the entry added by the earlier one. The threads share one process, so the test says nothing
// about separate processes.
TEST_F(KnownHostsTest, ConcurrentRecordsLoseNoEntry) {
    constexpr int threads = 16;
    constexpr int per_thread = 8;
    std::vector<std::thread> workers;
    // Failures are counted in an atomic and checked after the join, because an ASSERT inside the
    // lambda would leave only that lambda.
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The
        // references stay valid since the workers are joined before the locals end.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Each pair gives its own id and fingerprint: thread 3 with i = 5 records
                // "host3:1005" with "SHA256:t3i5".
                ssh::StoredHostKey entry{"ssh-ed25519", fmt::format("SHA256:t{}i{}", t, i), "1700000000"};
                if (!ssh::record_host_key(data_dir, fmt::format("host{}:{}", t, 1000 + i), entry).ok()) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);

    auto loaded = ssh::load_known_hosts(data_dir);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // 16 threads with 8 records each make 128 distinct ids, so a smaller number means that an
    // update was lost.
    EXPECT_EQ(loaded->size(), static_cast<std::size_t>(threads * per_thread));
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i) {
            auto it = loaded->find(fmt::format("host{}:{}", t, 1000 + i));
            ASSERT_NE(it, loaded->end());
            // Checks that the entry belongs to its id, which the count alone would not show.
            EXPECT_EQ(it->second.fingerprint, fmt::format("SHA256:t{}i{}", t, i));
        }
    EXPECT_EQ(entries(), std::vector<std::string>{"known_hosts.json"});
}

}  // namespace

// labels: sshd
#include "ssh/connection.hpp"

#include "../fixtures/sshd.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
using tarnowick::test::Sshd;

namespace {

// Hands a coroutine to the pool and returns its result, so that the tests read as straight code.
// The default limit is far above the 1 s and 1.5 s connect limits set further down, so a timeout
// seen there comes from the connection and not from this helper.
template <typename T>
auto run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    return test::run_on_pool(std::move(task), limit);
}

// Makes a host key check that says yes and, if a list is given, records each key it was shown. A
// coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the check
// has to stay alive until the task it returned has finished.
ssh::HostKeyCheck accept_all(std::shared_ptr<std::vector<ssh::ServerKey>> seen = nullptr) {
    return [seen](ssh::ServerKey key) -> runtime::Task<Result<bool>> {
        if (seen) seen->push_back(key);
        co_return true;
    };
}

ssh::ConnectTarget target_of(const Sshd& sshd) { return {"127.0.0.1", sshd.port(), sshd.user()}; }

// Connects and logs in, for the tests whose subject starts after that. It throws on failure
// because ASSERT macros work only in functions returning void; GoogleTest reports the exception as
// a failure of the test.
std::shared_ptr<ssh::Connection> connect_with_password(const Sshd& sshd, ssh::ConnectionOptions options = {}) {
    auto connection = run(ssh::Connection::connect(target_of(sshd), options, accept_all()));
    if (!connection.ok()) throw std::runtime_error("connect failed: " + connection.error());
    auto auth = run(connection.value()->auth_password(crypto::SecretString(sshd.password())));
    if (!auth.ok()) throw std::runtime_error("auth failed: " + auth.error());
    return connection.value();
}

// Reads channel output until `needle` shows up; returns everything read.
std::string read_until(ssh::Channel& channel, const std::string& needle, std::chrono::seconds limit = 10s) {
    // The values are passed as parameters, not captured, because parameters are copied into the
    // coroutine frame while captures stay in this temporary lambda. The channel goes by reference,
    // which holds because run blocks until the task is over.
    return run([](ssh::Channel& ch, std::string needle, std::chrono::seconds limit) -> runtime::Task<std::string> {
        std::string seen;
        // One deadline covers the whole loop, so a steady flow of other output cannot keep it
        // going past the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen.find(needle) == std::string::npos) {
            auto event = co_await ch.next_event_until(deadline);
            // Running out of time is no error here. The caller gets what was read so far, and its
            // own search for the needle then fails.
            if (!event) break;
            if (event->kind == ssh::ChannelEvent::Kind::Data || event->kind == ssh::ChannelEvent::Kind::ExtendedData) {
                seen += event->bytes;
            } else if (event->kind == ssh::ChannelEvent::Kind::Closed || event->kind == ssh::ChannelEvent::Kind::Failed) {
                break;
            }
        }
        co_return seen;
    }(channel, needle, limit));
}

// Asks ssh-keygen for the fingerprint, so that the expected value does not come from the code
// under test. If the command prints nothing the result is an empty string, which the caller has to
// rule out.
std::string keygen_fingerprint(const std::filesystem::path& pub) {
    std::string cmd = "ssh-keygen -lf '" + pub.string() + "' -E sha256";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[512] = {};
    std::string out = p && std::fgets(line, sizeof line, p) ? line : "";
    if (p) ::pclose(p);
    // "256 SHA256:... comment (ED25519)"
    auto start = out.find(' ');
    // For "256 SHA256:abc comment (ED25519)" start is 3 and end is 14, so the ten characters from
    // index 4 are taken: "SHA256:abc".
    auto end = out.find(' ', start + 1);
    return out.substr(start + 1, end - start - 1);
}

// Polls every 20 ms, for things that change in another thread or process, such as the server's
// log. The last call after the loop catches a condition that came true during the final sleep.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// GoogleTest builds a new fixture for each test, so home_ is in place before the body starts a
// server or a connection, and it goes away only after the body's own objects are gone.
class SshConnection : public ::testing::Test {
protected:
    test::TempHome home_;
};

}  // namespace

TEST(Algorithms, WhatLibsshLacksIsDroppedAndTheOrderKept) {
    // The lists depend on the libssh in use, so a library that gains or loses an algorithm shows
    // up here as a changed list.
    const auto& lists = ssh::libssh_algorithms();
    EXPECT_EQ(lists.dropped.kex,
              (std::vector<std::string>{"mlkem768x25519-sha256", "diffie-hellman-group17-sha512",
                                        "diffie-hellman-group15-sha512", "ext-info-c", "ext-info-s",
                                        "kex-strict-c-v00@openssh.com", "kex-strict-s-v00@openssh.com"}));
    // Order matters as much as membership: in SSH the client's first key exchange method that the
    // server also supports is normally the one used.
    EXPECT_EQ(lists.kept.kex,
              (std::vector<std::string>{"curve25519-sha256", "curve25519-sha256@libssh.org",
                                        "diffie-hellman-group-exchange-sha256", "diffie-hellman-group18-sha512",
                                        "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256",
                                        "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1"}));
    auto all = ssh::preferred_algorithms();
    // Seven dropped and eight kept names add up to these 15, so no name is lost without being
    // reported.
    EXPECT_EQ(all.kex.size(), 15u);
    EXPECT_EQ(lists.kept.host_keys, all.host_keys);
    EXPECT_EQ(lists.kept.ciphers, all.ciphers);
    EXPECT_EQ(lists.kept.macs, all.macs);
    EXPECT_EQ(lists.kept.compression, all.compression);
    EXPECT_TRUE(lists.dropped.host_keys.empty() && lists.dropped.ciphers.empty() && lists.dropped.macs.empty() &&
                lists.dropped.compression.empty());
}

TEST_F(SshConnection, PasswordLoginRunsAShellCommand) {
    Sshd sshd;
    auto connection = connect_with_password(sshd);
    auto shell = run(connection->open_shell("xterm-256color", 80, 24));
    ASSERT_TRUE(shell.ok()) << shell.error();
    auto& channel = *shell.value();
    // The terminal echoes what is typed, so the test waits for the computed 42, which is not in
    // the command. Waiting for a text from the command itself would be met by the echo before the
    // shell had run anything.
    ASSERT_TRUE(run(channel.write("echo $((6*7))\n")).ok());
    EXPECT_NE(read_until(channel, "42").find("42"), std::string::npos);
    ASSERT_TRUE(run(channel.write("echo $TERM\n")).ok());
    // The echo shows "$TERM" and not its value, so this match can only come from the shell. The
    // line ends in CR LF because the output passes through a terminal.
    EXPECT_NE(read_until(channel, "xterm-256color\r\n").find("xterm-256color\r\n"), std::string::npos);
}

TEST_F(SshConnection, WrongPasswordIsRejected) {
    Sshd sshd;
    auto connection = run(ssh::Connection::connect(target_of(sshd), {}, accept_all()));
    ASSERT_TRUE(connection.ok()) << connection.error();
    // Connecting and logging in are separate steps: the connection above succeeds, and only the
    // login reports the wrong password.
    auto auth = run(connection.value()->auth_password(crypto::SecretString("not-the-password")));
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error(), "Password authentication rejected");
}

TEST_F(SshConnection, PublicKeyAuthentication) {
    Sshd sshd;
    struct Case {
        std::string key;
        std::string expected_error;  // empty: success
    };
    // An encrypted key and a missing file give the same text, so the message alone does not tell
    // them apart.
    const std::string load_error = "Failed to load private key. Check the file exists and is readable.";
    const Case cases[] = {
        {"ed25519", ""},
        {"rsa", ""},
        {"ed25519_other", "Public key authentication rejected"},
        {"ed25519_encrypted", load_error},
        {"rsa_pem_encrypted", load_error},
        {"missing", load_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // A key can fail at two points. The encrypted and missing ones fail here and never open a
        // connection, while "ed25519_other" loads well and is turned down only by the server.
        auto key = run(ssh::load_private_key(sshd.client_key(c.key).string()));
        if (!key.ok()) {
            // If a key that ought to work fails to load, its expected text is empty, so this
            // comparison fails and the case does not slip through.
            EXPECT_EQ(key.error(), c.expected_error);
            continue;
        }
        auto connection = run(ssh::Connection::connect(target_of(sshd), {}, accept_all()));
        ASSERT_TRUE(connection.ok()) << connection.error();
        // The key is moved into the login and is gone afterwards, so each round loads its own key
        // and opens its own connection.
        auto auth = run(connection.value()->auth_publickey(std::move(key).value()));
        if (c.expected_error.empty()) {
            EXPECT_TRUE(auth.ok()) << auth.error();
        } else {
            ASSERT_FALSE(auth.ok());
            EXPECT_EQ(auth.error(), c.expected_error);
        }
    }
    // An empty path is treated like a file that cannot be read, with the same text.
    auto empty = run(ssh::load_private_key(""));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), load_error);
    // The RSA key signed with SHA-2, as the server's server-sig-algs asks.
    EXPECT_TRUE(wait_for([&] { return sshd.log().find("Accepted publickey for tarnowick-test") != std::string::npos &&
                                      sshd.log().find("RSA SHA256:") != std::string::npos; },
                         2s));
}

TEST_F(SshConnection, EachOfferedAlgorithmConnectsWhenTheServerInsistsOnIt) {
    struct Case {
        std::string server_option;
        bool connects;
    };
    // The server is limited to a single algorithm of one sort, so a connection comes about only if
    // the client offers that very name. The last two rows are the counter-check: names the client
    // leaves out must make the connection fail.
    const Case cases[] = {
        {"KexAlgorithms=curve25519-sha256", true},
        {"KexAlgorithms=curve25519-sha256@libssh.org", true},
        {"KexAlgorithms=diffie-hellman-group-exchange-sha256", true},
        {"KexAlgorithms=diffie-hellman-group18-sha512", true},
        {"KexAlgorithms=diffie-hellman-group16-sha512", true},
        {"KexAlgorithms=diffie-hellman-group14-sha256", true},
        {"KexAlgorithms=diffie-hellman-group14-sha1", true},
        {"KexAlgorithms=diffie-hellman-group-exchange-sha1", true},
        {"HostKeyAlgorithms=ssh-ed25519", true},
        {"HostKeyAlgorithms=ecdsa-sha2-nistp256", true},
        {"HostKeyAlgorithms=rsa-sha2-512", true},
        {"HostKeyAlgorithms=rsa-sha2-256", true},
        {"HostKeyAlgorithms=ssh-rsa", true},
        {"Ciphers=chacha20-poly1305@openssh.com", true},
        {"Ciphers=aes256-gcm@openssh.com", true},
        {"Ciphers=aes256-ctr", true},
        {"Ciphers=aes192-ctr", true},
        {"Ciphers=aes128-ctr", true},
        {"MACs=hmac-sha2-512-etm@openssh.com", true},
        {"MACs=hmac-sha2-256-etm@openssh.com", true},
        {"MACs=hmac-sha2-512", true},
        {"MACs=hmac-sha2-256", true},
        {"MACs=hmac-sha1-etm@openssh.com", true},
        {"MACs=hmac-sha1", true},
        // Not offered by us.
        {"Ciphers=aes128-cbc", false},
        {"MACs=hmac-md5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_option);
        std::vector<std::string> options = {c.server_option};
        // A MAC is only negotiated with a cipher that has none of its own.
        if (c.server_option.rfind("MACs=", 0) == 0) options.push_back("Ciphers=aes128-ctr");
        // The options are fixed when the server starts, so each case needs a server of its own.
        Sshd sshd(options);
        auto connection = run(ssh::Connection::connect(target_of(sshd), {}, accept_all()));
        if (!c.connects) {
            ASSERT_FALSE(connection.ok());
            // A search that may match only at index 0 is a test for a prefix. The words after it
            // are left open, as they are not the same for each kind of mismatch.
            EXPECT_EQ(connection.error().rfind("SSH connection failed: ", 0), 0u) << connection.error();
            continue;
        }
        ASSERT_TRUE(connection.ok()) << connection.error();
        // Logging in sends packets both ways under the negotiated algorithms, so this shows that
        // they work and not merely that both sides agreed on them.
        EXPECT_TRUE(run(connection.value()->auth_password(crypto::SecretString(sshd.password()))).ok());
    }
}

TEST_F(SshConnection, FingerprintMatchesSshKeygen) {
    struct Case {
        std::string host_key_algorithm;
        std::string file;
        std::string key_type;
    };
    // The algorithm and the key type differ for RSA: rsa-sha2-512 names a way of signing, while
    // the key itself is of type ssh-rsa.
    const Case cases[] = {
        {"ssh-ed25519", "ed25519", "ssh-ed25519"},
        {"ecdsa-sha2-nistp256", "ecdsa", "ecdsa-sha2-nistp256"},
        {"rsa-sha2-512", "rsa", "ssh-rsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_key_algorithm);
        Sshd sshd({"HostKeyAlgorithms=" + c.host_key_algorithm});
        auto seen = std::make_shared<std::vector<ssh::ServerKey>>();
        auto connection = run(ssh::Connection::connect(target_of(sshd), {}, accept_all(seen)));
        ASSERT_TRUE(connection.ok()) << connection.error();
        // The check must be asked exactly once for each connection; front() below relies on there
        // being an entry.
        ASSERT_EQ(seen->size(), 1u);
        EXPECT_EQ(seen->front().key_type, c.key_type);
        auto expected = keygen_fingerprint(sshd.host_key(c.file).string() + ".pub");
        // If ssh-keygen gave nothing, two empty strings could still compare equal below. The
        // prefix check rules that out.
        EXPECT_EQ(expected.rfind("SHA256:", 0), 0u);
        EXPECT_EQ(seen->front().fingerprint, expected);
        // The key kept by the connection has to be the one the check was shown, since later code
        // can read only this copy.
        EXPECT_EQ(connection.value()->server_key().fingerprint, expected);
    }
}

TEST_F(SshConnection, RejectedHostKeyEndsTheConnectionBeforeAuthentication) {
    Sshd sshd;
    // Capturing the counter by reference is fine because run blocks until the attempt has ended,
    // so calls outlives the coroutine that raises it.
    int calls = 0;
    auto connection = run(ssh::Connection::connect(target_of(sshd), {},
                                                   [&calls](ssh::ServerKey) -> runtime::Task<Result<bool>> {
                                                       ++calls;
                                                       co_return false;
                                                   }));
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), "SSH connection failed: Host key rejected");
    // A refusal is final: the connection must not try again and ask a second time.
    EXPECT_EQ(calls, 1);

    // The check has three outcomes: yes, no, and an error of its own. No gives the fixed text
    // "Host key rejected", while an error keeps its own words behind the same prefix.
    auto failed = run(ssh::Connection::connect(target_of(sshd), {}, [](ssh::ServerKey) -> runtime::Task<Result<bool>> {
        co_return err("known_hosts.json is present but could not be parsed: EOF");
    }));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "SSH connection failed: known_hosts.json is present but could not be parsed: EOF");

    // Nothing was offered to the server: no user name reached its authentication.
    std::this_thread::sleep_for(200ms);
    // The server writes its log in another process, so the pause above gives a login attempt time
    // to appear. Without it, an empty log would prove little.
    auto log = sshd.log();
    EXPECT_EQ(log.find("tarnowick-test"), std::string::npos) << log;
}

TEST_F(SshConnection, ConnectFailures) {
    // Nothing listens on a port that was just free.
    auto port = test::sshd_detail::free_port();
    auto refused = run(ssh::Connection::connect({"127.0.0.1", port, "x"}, {}, accept_all()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "SSH connection failed: Connection refused");

    // The .invalid domain is reserved and never resolves. Only the prefix is compared, because the
    // resolver's wording depends on the system.
    auto unresolvable = run(ssh::Connection::connect({"no-such-host.invalid", 22, "x"}, {}, accept_all()));
    ASSERT_FALSE(unresolvable.ok());
    EXPECT_EQ(unresolvable.error().rfind("SSH connection failed: ", 0), 0u);

    // A listener that accepts and never sends a banner.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at zero, so the kernel picks a free one at bind, and getsockname reads back
    // which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes TCP connections for a listening socket by itself, up to the backlog, so
    // no accept call is needed. The client connects and then waits for a banner that does not
    // come.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ssh::ConnectionOptions quick;
    quick.connect_timeout = 1s;
    auto started = std::chrono::steady_clock::now();
    auto silent = run(ssh::Connection::connect({"127.0.0.1", ntohs(addr.sin_port), "x"}, quick, accept_all()));
    auto took = std::chrono::steady_clock::now() - started;
    ::close(listener);
    ASSERT_FALSE(silent.ok());
    // A timeout has its own text without the "SSH connection failed: " prefix, so code that looks
    // for that prefix will not match it.
    EXPECT_EQ(silent.error(), "Connection timed out.");
    // The limit is 1 s; the rest is slack for a busy machine, while still showing that the attempt
    // did not run much longer.
    EXPECT_LT(took, 3s);
}

TEST_F(SshConnection, HostKeyDecisionCountsAgainstTheConnectLimit) {
    Sshd sshd;
    ssh::ConnectionOptions quick;
    quick.connect_timeout = 1500ms;
    auto started = std::chrono::steady_clock::now();
    auto connection = run(ssh::Connection::connect(target_of(sshd), quick, [](ssh::ServerKey) -> runtime::Task<Result<bool>> {
        // The answer would be yes, but only after 10 s. With a limit of 1.5 s the attempt has to
        // end while the check is still waiting, so time spent on a user's decision counts as
        // connecting time.
        co_await runtime::sleep_for(10s);
        co_return true;
    }));
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), "Connection timed out.");
    // Well below the 10 s sleep, so the connection cannot have waited for the check to finish
    // before it reported the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

TEST_F(SshConnection, WindowChangeIsSeenByStty) {
    Sshd sshd;
    auto connection = connect_with_password(sshd);
    auto shell = run(connection->open_shell("xterm-256color", 0, 0));
    ASSERT_TRUE(shell.ok()) << shell.error();
    auto& channel = *shell.value();
    // The size is clamped to at least 2 columns and 1 row.
    ASSERT_TRUE(run(channel.write("stty size\n")).ok());
    // stty prints rows before columns, while open_shell and window_change take columns first. A
    // size of 0 by 0 therefore reads "1 2", and window_change(132, 43) reads "43 132".
    EXPECT_NE(read_until(channel, "1 2\r\n").find("1 2\r\n"), std::string::npos);
    ASSERT_TRUE(run(channel.window_change(132, 43)).ok());
    ASSERT_TRUE(run(channel.write("stty size\n")).ok());
    EXPECT_NE(read_until(channel, "43 132\r\n").find("43 132\r\n"), std::string::npos);
}

TEST_F(SshConnection, ShellExitEndsWithEofExitStatusAndClose) {
    Sshd sshd;
    auto connection = connect_with_password(sshd);
    auto shell = run(connection->open_shell("xterm-256color", 80, 24));
    ASSERT_TRUE(shell.ok()) << shell.error();
    auto& channel = *shell.value();
    ASSERT_TRUE(run(channel.write("exit 5\n")).ok());
    auto kinds = run([](ssh::Channel& ch) -> runtime::Task<std::vector<ssh::ChannelEvent>> {
        std::vector<ssh::ChannelEvent> out;
        // Everything but output is collected, up to the event that ends the channel. Failed ends
        // the loop too, or a broken connection would keep it waiting for a close.
        for (;;) {
            auto event = co_await ch.next_event();
            if (event.kind != ssh::ChannelEvent::Kind::Data) out.push_back(event);
            if (event.kind == ssh::ChannelEvent::Kind::Closed || event.kind == ssh::ChannelEvent::Kind::Failed) break;
        }
        co_return out;
    }(channel));
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back().kind, ssh::ChannelEvent::Kind::Closed);
    // The status is looked for anywhere in the list, so the test does not depend on whether it
    // arrives before or after the end of output.
    bool saw_status = false;
    for (const auto& e : kinds) {
        if (e.kind == ssh::ChannelEvent::Kind::ExitStatus) {
            saw_status = true;
            EXPECT_EQ(e.exit_status, 5u);
        }
    }
    EXPECT_TRUE(saw_status);
    // After the close the channel refuses writes and keeps reporting the close.
    EXPECT_FALSE(run(channel.write("x")).ok());
    // Asking again after the end must return at once with the same event. A reader that missed the
    // first close would otherwise wait for ever.
    EXPECT_EQ(run(channel.next_event()).kind, ssh::ChannelEvent::Kind::Closed);
    // A closed channel does not take the connection with it, as other channels may still be
    // running on it.
    EXPECT_TRUE(connection->is_alive());
}

TEST_F(SshConnection, DisconnectSendsReasonElevenAndText) {
    Sshd sshd;
    auto connection = connect_with_password(sshd);
    auto started = std::chrono::steady_clock::now();
    run(connection->disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(connection->is_alive());
    // The log line is written by the server process some time after disconnect returns, so it is
    // polled for.
    EXPECT_TRUE(wait_for([&] { return sshd.log().find("Received disconnect from 127.0.0.1") != std::string::npos; }, 3s));
    auto log = sshd.log();
    // In the SSH protocol 11 is the reason code for a disconnect by the application. The server
    // logs it between colons, followed by the text the client sent.
    EXPECT_NE(log.find(":11: user closed tab"), std::string::npos) << log;
    // Requests after the end fail at once.
    auto late = run(connection->open_session());
    EXPECT_FALSE(late.ok());
}

// Writes a number in SSH's byte order, highest byte first: 5 becomes 00 00 00 05.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Reads back what be32 writes; the caller makes sure that four bytes follow at. The cast to
// unsigned char matters where char is signed: the byte FF would otherwise become -1 and overwrite
// the higher bytes of the result.
std::uint32_t be32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The SFTP client of the program sits on this channel API from another module: requests
// pipelined in both directions, with the server held back on either side.
TEST_F(SshConnection, SubsystemChannelPipelinesSftpRequestsWithBoundsBothWays) {
    Sshd sshd;
    ssh::ConnectionOptions options;
    // A small buffer, so that the replies soon fill it and the limit comes into play.
    options.channel_buffer_bytes = 16 * 1024;
    auto connection = connect_with_password(sshd, options);
    auto opened = run(connection->open_subsystem("sftp"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto& channel = *opened.value();

    // SSH_FXP_INIT (version 3), then SSH_FXP_REALPATH requests with ids 1..n: about 4 MB,
    // more than the server's window, so the write has to wait for it.
    constexpr std::uint32_t requests = 2000;
    std::string path = ".";
    // The path becomes 1000 times "./" plus ".", 2001 bytes. Long requests fill the server's
    // window, while the resolved names that come back can be short.
    for (int i = 0; i < 1000; ++i) path = "./" + path;
    // A frame's length does not count its own four bytes: here 5 is one byte of type and four of
    // version.
    std::string out = be32(5) + '\x01' + be32(3);
    for (std::uint32_t id = 1; id <= requests; ++id) {
        // The 9 is one byte of type, four of id and four for the path's length. With a path of
        // 2001 bytes the field says 2010 and the frame takes 2014 bytes, so 2000 of them make
        // 4,028,000.
        out += be32(9 + static_cast<std::uint32_t>(path.size())) + '\x10' + be32(id) +
               be32(static_cast<std::uint32_t>(path.size())) + path;
    }
    // Writing runs beside the reading below and must not be awaited first. Once the replies fill
    // our buffer and the window, the server may stop taking requests, and a write waited for alone
    // could then never finish.
    auto writing = asio::co_spawn(runtime::executor(), channel.write(std::move(out)), asio::use_future);

    // Replies, one frame after another: SSH_FXP_VERSION, then SSH_FXP_NAME for each id in
    // turn. Slow at first, so that the reader holds the server back.
    auto replies = run([](ssh::Channel& ch) -> runtime::Task<std::vector<std::pair<int, std::uint32_t>>> {
        std::vector<std::pair<int, std::uint32_t>> seen;  // (type, id or version)
        std::string stream;
        int events = 0;
        while (seen.size() < requests + 1) {
            auto event = co_await ch.next_event();
            if (event.kind == ssh::ChannelEvent::Kind::Closed || event.kind == ssh::ChannelEvent::Kind::Failed) break;
            if (event.kind != ssh::ChannelEvent::Kind::Data) continue;
            stream += event.bytes;
            std::size_t at = 0;
            // Data events do not follow frame borders. Nine bytes are needed for the length, type
            // and id, and then the whole frame must be there; whatever is left of a partial frame
            // stays in stream for the next event.
            while (stream.size() - at >= 9 && stream.size() - at >= 4 + be32_at(stream, at)) {
                // The version reply has its version number where the others have the id, so both
                // fit the same pair.
                seen.emplace_back(static_cast<unsigned char>(stream[at + 4]), be32_at(stream, at + 5));
                at += 4 + be32_at(stream, at);
            }
            stream.erase(0, at);
            // Only the first 99 events are delayed, by 2 ms each. That is enough to fill the
            // buffer without slowing the whole exchange.
            if (++events < 100) co_await runtime::sleep_for(2ms);
        }
        co_return seen;
    }(channel));
    // get() would block without end on a stalled write, so the test gives up here after 10 s
    // instead.
    ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
    auto written = writing.get();
    EXPECT_TRUE(written.ok()) << written.error();
    ASSERT_EQ(replies.size(), requests + 1);
    // Type 2 is the version reply, and 104 further down is the name reply that answers a path
    // request.
    EXPECT_EQ(replies[0], std::make_pair(2, 3u));
    for (std::uint32_t id = 1; id <= requests; ++id) {
        if (replies[id] != std::make_pair(104, id)) {
            ADD_FAILURE() << "reply " << id << " is type " << replies[id].first << " for id " << replies[id].second;
            // One missing reply shifts all that follow, so only the first mismatch is reported
            // instead of up to 2000.
            break;
        }
    }
    // Up to 32768 bytes above the limit are accepted, which here means 16384 + 32768 = 49152 bytes
    // in all.
    EXPECT_LE(channel.peak_buffered_bytes(), options.channel_buffer_bytes + 32768);
}

TEST_F(SshConnection, SlowConsumerKeepsTheBufferBounded) {
    Sshd sshd;
    ssh::ConnectionOptions options;
    // The buffer holds 262,144 bytes against 50,000,000 sent, so the stream cannot pass through
    // without the limit being reached many times.
    options.channel_buffer_bytes = 256 * 1024;
    auto connection = connect_with_password(sshd, options);
    auto channel = run(connection->open_session());
    ASSERT_TRUE(channel.ok()) << channel.error();
    constexpr std::size_t total = 50'000'000;
    ASSERT_TRUE(run(channel.value()->request_exec("head -c 50000000 /dev/zero")).ok());
    auto& ch = *channel.value();
    auto received = run(
        [](ssh::Channel& ch) -> runtime::Task<std::size_t> {
            std::size_t bytes = 0;
            // Counts events of all kinds. The first 199 are followed by a pause of 5 ms, about one
            // second in all, and after that the reader runs at full speed.
            int chunks = 0;
            for (;;) {
                auto event = co_await ch.next_event();
                if (event.kind == ssh::ChannelEvent::Kind::Data) bytes += event.bytes.size();
                if (event.kind == ssh::ChannelEvent::Kind::Closed || event.kind == ssh::ChannelEvent::Kind::Failed) break;
                // Slow at first, so that the owner has to stop reading.
                if (++chunks < 200) co_await runtime::sleep_for(5ms);
            }
            co_return bytes;
        }(ch),
        120s);
    // Holding back must lose nothing: every byte still arrives once reading speeds up.
    EXPECT_EQ(received, total);
    // The peak must reach the limit, or the upper bound on the next line would pass without the
    // buffer ever having been full. Together they allow 262,144 to 294,912 bytes.
    EXPECT_GE(ch.peak_buffered_bytes(), options.channel_buffer_bytes);
    EXPECT_LE(ch.peak_buffered_bytes(), options.channel_buffer_bytes + 32768);
    // Bytes taken by the reader must be taken off the count again. A remainder here would make the
    // channel look fuller than it is and could hold reading back for good.
    EXPECT_EQ(ch.buffered_bytes(), 0u);
}

TEST_F(SshConnection, PacedReaderHoldsTheServerBack) {
    // libssh grants window on every read, whatever it still holds: reading a little at a
    // time must not let it buffer the stream (it grew by hundreds of MiB, then crashed).
    Sshd sshd;
    auto connection = connect_with_password(sshd);
    auto channel = run(connection->open_session());
    ASSERT_TRUE(channel.ok()) << channel.error();
    constexpr std::size_t total = 100'000'000;
    ASSERT_TRUE(run(channel.value()->request_exec("head -c 100000000 /dev/zero")).ok());
    auto received = run(
        [](ssh::Channel& ch) -> runtime::Task<std::size_t> {
            std::size_t bytes = 0;
            auto start = std::chrono::steady_clock::now();
            for (;;) {
                auto event = co_await ch.next_event();
                if (event.kind == ssh::ChannelEvent::Kind::Data) bytes += event.bytes.size();
                if (event.kind == ssh::ChannelEvent::Kind::Closed || event.kind == ssh::ChannelEvent::Kind::Failed) break;
                // About 20 MB/s.
                auto due = start + std::chrono::microseconds(bytes / 20);
                // At 20 bytes per microsecond the full 100,000,000 bytes take 5 s. The due time
                // counts from the start and not from the last read, so after a late wake-up the
                // reader catches up without sleeping and the average rate holds.
                if (due > std::chrono::steady_clock::now()) {
                    asio::steady_timer timer(co_await asio::this_coro::executor, due);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
            co_return bytes;
        }(*channel.value()),
        120s);
    // The whole stream has to arrive although reading was held back. The bound that follows is
    // 4,194,304 bytes, a small part of the total.
    EXPECT_EQ(received, total);
    // One channel window's worth (libssh grows it to 1,280,000 bytes), not the stream.
    EXPECT_LT(channel.value()->peak_library_bytes(), std::size_t{4} << 20);
}

TEST_F(SshConnection, LargeWritesWaitForTheWindow) {
    Sshd sshd;
    auto connection = connect_with_password(sshd);
    auto channel = run(connection->open_session());
    ASSERT_TRUE(channel.ok()) << channel.error();
    // The command runs without a terminal, so the input is not echoed and the count ends in a
    // plain line feed.
    ASSERT_TRUE(run(channel.value()->request_exec("wc -c")).ok());
    // Far more than the server's window: the rest is written as the window opens.
    std::string data(8 * 1024 * 1024, 'x');
    ASSERT_TRUE(run(channel.value()->write(data)).ok());
    // wc prints its count only when its input ends. The end must be sent after the write has
    // finished, or the count would come out short.
    ASSERT_TRUE(run(channel.value()->send_eof()).ok());
    auto out = read_until(*channel.value(), "\n");
    // 8 * 1024 * 1024 is 8388608, so not one byte was lost or sent twice while the write waited.
    EXPECT_EQ(out, "8388608\n");
}

TEST_F(SshConnection, KeepAliveEndsAFrozenConnection) {
    Sshd sshd;
    ssh::ConnectionOptions options;
    options.keepalive_interval = 300ms;
    options.keepalive_max = 3;
    auto connection = connect_with_password(sshd, options);
    auto shell = run(connection->open_shell("xterm-256color", 80, 24));
    ASSERT_TRUE(shell.ok()) << shell.error();
    // A live server answers the keep-alives: the connection stays up well past 3 intervals.
    std::this_thread::sleep_for(1800ms);
    // The pause above spans six intervals of 300 ms, twice what it takes to give up on a silent
    // server, so replies must really reset the count.
    ASSERT_TRUE(connection->is_alive()) << connection->end_reason();

    // A stopped process leaves its TCP connection open, because the kernel still acknowledges
    // data. The socket shows no error, and only the missing replies can reveal that the server is
    // frozen.
    sshd.signal_sessions(SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for([&] { return !connection->is_alive(); }, 5s));
    auto took = std::chrono::steady_clock::now() - started;
    // The server's processes are woken before the remaining checks, so that they can end normally
    // however those checks turn out.
    sshd.signal_sessions(SIGCONT);
    // Three unanswered requests at 300 ms make 900 ms. An earlier end would mean that the
    // connection gave up before it had allowed all three.
    EXPECT_GE(took, 900ms);
    EXPECT_EQ(connection->end_reason(), "No reply from the server to keep-alive requests");
    // Output that arrived before the freeze, such as the prompt, is delivered first. After it
    // comes Failed and not Closed, which lets a reader tell a lost connection from a shell that
    // ended.
    auto event = run(shell.value()->next_event());
    while (event.kind == ssh::ChannelEvent::Kind::Data) event = run(shell.value()->next_event());
    EXPECT_EQ(event.kind, ssh::ChannelEvent::Kind::Failed);
}

TEST_F(SshConnection, InactivityEndsAnIdleConnection) {
    Sshd sshd;
    ssh::ConnectionOptions options;
    // An hour keeps keep-alives out of the test, so neither their traffic nor their own limit can
    // affect when the connection ends.
    options.keepalive_interval = 3600s;
    options.inactivity_timeout = 700ms;
    auto connection = connect_with_password(sshd, options);
    EXPECT_TRUE(wait_for([&] { return !connection->is_alive(); }, 4s));
    EXPECT_EQ(connection->end_reason(), "Connection closed after a period of inactivity");
}

// Channels opened and run side by side: libssh handles the server's answer to one while
// another operation, or a channel read, looks for its own. The owner must then take another
// turn instead of sleeping on a quiet socket until a timer (here: none for an hour), and a
// request whose reply came in together with the command's close has still succeeded.
TEST_F(SshConnection, ChannelsRunSideBySideNeverWaitForATimer) {
    Sshd sshd;
    ssh::ConnectionOptions options;
    // If the owner slept until a timer, that would be an hour away, and the 10 s limit on each
    // command below would turn the delay into a failure.
    options.keepalive_interval = 3600s;
    auto connection = connect_with_password(sshd, options);
    // The shell stays open for the whole test, so the commands share the connection with a channel
    // that is not theirs.
    auto shell = run(connection->open_shell("xterm-256color", 80, 24));
    ASSERT_TRUE(shell.ok()) << shell.error();
    // The connection is passed by value, so the coroutine frame holds its own share of it until
    // the command is done.
    auto exec = [](std::shared_ptr<ssh::Connection> c) -> runtime::Task<Result<std::string>> {
        auto opened = co_await c->open_session();
        if (!opened.ok()) co_return errf("open: {}", opened.error());
        auto channel = std::move(opened).value();
        auto requested = co_await channel->request_exec("echo ok");
        if (!requested.ok()) co_return errf("exec: {}", requested.error());
        std::string output;
        for (;;) {
            auto event = co_await channel->next_event();
            if (event.kind == ssh::ChannelEvent::Kind::Data) output += event.bytes;
            // Only a regular close counts as success. A failure becomes an error with its text, so
            // the two cannot be mistaken for each other.
            if (event.kind == ssh::ChannelEvent::Kind::Closed) co_return output;
            if (event.kind == ssh::ChannelEvent::Kind::Failed) co_return err(event.text);
        }
    };
    // Which reply arrives during which operation depends on timing, so 60 rounds of four commands,
    // 240 channels in all, give the rare orders a chance to come up.
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<Result<std::string>>> side_by_side;
        for (int i = 0; i < 4; ++i) {
            // Each command gets its own thread and blocks there. A future from std::async waits in
            // its destructor, so the objects captured by reference outlive the threads even when a
            // failed assertion leaves the loop early.
            side_by_side.push_back(std::async(std::launch::async, [&] { return run(exec(connection), 10s); }));
        }
        for (auto& one : side_by_side) {
            auto ran = one.get();
            ASSERT_TRUE(ran.ok()) << ran.error();
            EXPECT_EQ(ran.value(), "ok\n");
        }
    }
}

// labels: sshd
#include "bridge/bridge.hpp"
#include "crypto/base64.hpp"
#include "exec/exec.hpp"
#include "runtime/notify.hpp"
#include "ssh/ssh.hpp"

#include "../fixtures/sshd.hpp"

#include "recording_sink.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <future>
#include <sstream>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Event;
using test::Sshd;

namespace {

// Lets plain synchronous test code use the coroutine API: the task is moved to the pool runner and
// its result comes back as an ordinary value, so a caller can check .ok() on the next line. Tests
// that must act while a connect is still pending use connect_async instead.
template <typename T>
auto run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    return test::run_on_pool(std::move(task), limit);
}

// A file that can't be opened gives an empty string, since the stream state is not checked.
// Polling loops below rely on that: a file not yet created simply reads as size 0.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string b64(std::string_view text) { return crypto::base64_encode(text); }

// How the server saw each connection end that reached it after `from` (a position in its
// log), in the order they came: the disconnect message it received ("11: user closed
// tab"), "" for one that closed without any, "(open)" for one still going after the limit.
std::vector<std::string> connection_ends(const Sshd& sshd, std::size_t from,
                                         std::chrono::milliseconds limit = 10s) {
    static const std::regex port(R"(port (\d+))");
    std::vector<std::string> ends;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Both containers start empty on every pass because the log is parsed again from `from`
        // each time. Keeping them across passes would list a port once per pass.
        std::vector<std::string> ports;
        std::map<std::string, std::string> ended;
        std::istringstream log(sshd.log().substr(from));
        std::string line;
        while (std::getline(log, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::smatch m;
            if (!std::regex_search(line, m, port)) continue;
            auto p = m[1].str();
            if (line.rfind("Connection from ", 0) == 0) {
                ports.push_back(p);
            } else if (auto at = line.find("Received disconnect from "); at != std::string::npos) {
                ended[p] = line.substr(m.position(0) + m.length(0) + 1);
            } else if (line.find("Connection closed by") != std::string::npos ||
                       line.find("Connection reset by") != std::string::npos) {
                // emplace does not overwrite, so a closing line that follows a received disconnect
                // message keeps the message already stored for that port.
                ended.emplace(p, "");
            }
        }
        ends.clear();
        // With no connection in the log yet, this stays true and the function returns an empty
        // list at once. The caller must therefore let its connections reach the server before
        // calling.
        bool all = true;
        for (const auto& p : ports) {
            auto it = ended.find(p);
            all = all && it != ended.end();
            ends.push_back(it == ended.end() ? "(open)" : it->second);
        }
        if (all || std::chrono::steady_clock::now() >= until) return ends;
        std::this_thread::sleep_for(50ms);
    }
}

enum class HostKeyAnswer { accept, reject, ignore };

// One user's program state: an unlocked vault with saved sessions, the SSH and SFTP
// managers, and a window that records events and answers host-key prompts.
class TerminalSession : public ::testing::Test {
public:
    void SetUp() override {
        // The vault has to be set up before the sessions below are saved through the same store; a
        // failure here stops the fixture before any of them.
        auto setup = run(session_store::setup_master_password(store, crypto::SecretString("master pass"), std::nullopt));
        ASSERT_TRUE(setup.ok()) << setup.error();
        // The saved sessions share host, port and user and differ only in their credentials, so a
        // test picks an authentication outcome by session id alone.
        save_session("pw", models::AuthMethod::password(), sshd.password());
        save_session("nopw", models::AuthMethod::password(), std::nullopt);
        save_session("ed", models::AuthMethod::private_key(sshd.client_key("ed25519").string()), std::nullopt);
        save_session("rsa", models::AuthMethod::private_key(sshd.client_key("rsa").string()), std::nullopt);
        save_session("locked-key", models::AuthMethod::private_key(sshd.client_key("ed25519_encrypted").string()),
                     std::nullopt);
        save_session("empty-key", models::AuthMethod::private_key(""), std::nullopt);
        // Answers prompts as they arrive, according to the current value of `answer`. The
        // attempt_id is copied from the prompt into the reply so that the reply is matched to that
        // attempt. With `ignore` the prompt stays open, and a test can answer it later by hand or
        // let it run out.
        sink->on_event(std::string(ssh::host_key_event_name), [this](const Event& e) {
            if (answer == HostKeyAnswer::ignore) return;
            auto payload = bridge::Json::parse(e.payload);
            ssh::respond_host_key(*host_keys, payload.at("host").get<std::string>(),
                                  payload.at("port").get<std::uint16_t>(), answer == HostKeyAnswer::accept,
                                  payload.at("attempt_id").get<std::string>());
        });
    }

    void save_session(const std::string& id, models::AuthMethod method, std::optional<std::string> password) {
        models::Session session;
        session.id = id;
        session.name = "Test " + id;
        session.host = "127.0.0.1";
        session.port = sshd.port();
        session.username = sshd.user();
        session.auth_method = std::move(method);
        auto saved = run(session_store::save_session_cmd(store, session, std::move(password)));
        ASSERT_TRUE(saved.ok()) << saved.error();
    }

    // Built anew on each call, so a test that replaces `manager` with one using other options
    // affects the calls that follow. A context kept from earlier would still hold the old manager.
    ssh::SshContext context() { return {store, manager, sftp, host_keys, app}; }

    Result<ssh::ConnectResult> connect(const std::string& tab, const std::string& session_id = "pw",
                                       std::function<void(ssh::ConnectRequest&)> adjust = {}) {
        ssh::ConnectRequest request;
        request.session_id = session_id;
        request.tab_id = tab;
        // Runs after the ids are filled in and before the request is sent, so a test can set or
        // override any field, such as password_override, cols or log_enabled.
        if (adjust) adjust(request);
        return run(ssh::connect_ssh(context(), std::move(request)));
    }
    // Starts the connect on the pool and returns at once, which leaves the test free to act
    // between the host-key prompt and its answer. The outcome, including a failure, is read with
    // get() on the future.
    std::future<Result<ssh::ConnectResult>> connect_async(const std::string& tab, const std::string& session_id = "pw") {
        ssh::ConnectRequest request;
        request.session_id = session_id;
        request.tab_id = tab;
        return asio::co_spawn(runtime::executor(), ssh::connect_ssh(context(), std::move(request)), asio::use_future);
    }

    // Encodes the text first, because ssh_write takes base64. A test of malformed base64 has to
    // call ssh_write directly.
    Result<void> write(const std::string& tab, std::string_view text) {
        return run(ssh::ssh_write(context(), tab, b64(text)));
    }
    Result<void> disconnect(const std::string& tab) { return run(ssh::disconnect_ssh(context(), tab)); }

    // Everything the tab's ssh-data events carried so far.
    std::string output(const std::string& tab) {
        std::string out;
        for (const auto& e : sink->events()) {
            if (e.name != "ssh-data-" + tab) continue;
            // Each payload is a JSON string holding base64. The decoded chunks are joined in the
            // order they were recorded, so a needle split between two events is still found by
            // wait_output.
            auto bytes = crypto::base64_decode(bridge::Json::parse(e.payload).get<std::string>());
            if (bytes.ok()) out.append(bytes.value().begin(), bytes.value().end());
        }
        return out;
    }
    bool wait_output(const std::string& tab, const std::string& needle, std::chrono::milliseconds limit = 10s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (output(tab).find(needle) != std::string::npos) return true;
            // Wakes on the next event of whatever name, or after 100 ms. An event that lands
            // between the search and count() therefore delays the next look by 100 ms at most
            // instead of being missed.
            sink->wait_for(sink->count() + 1, 100ms);
        }
        return output(tab).find(needle) != std::string::npos;
    }
    std::vector<Event> events_named(const std::string& name) {
        std::vector<Event> out;
        for (const auto& e : sink->events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    bool wait_event(const std::string& name, std::chrono::milliseconds limit = 10s) {
        // The predicate looks at the whole recorded list, so an event from before this call
        // satisfies it too. A test that needs a further event of the same name must count them, as
        // the overlapping-connect test does.
        return sink->wait_until(
            [&](const std::vector<Event>& events) {
                for (const auto& e : events)
                    if (e.name == name) return true;
                return false;
            },
            limit);
    }
    bool registered(const std::string& tab) { return run(manager->get_handle(tab)).has_value(); }

    // Runs f on the registry under its lock.
    template <typename F>
    auto with_registry(F f) {
        using R = decltype(f(std::declval<sftp::SessionRegistry&>()));
        // The registry and f are passed as parameters rather than captured: parameters are kept in
        // the coroutine frame, whereas captures would live in the temporary lambda object. The
        // guard is held until f has returned, so f sees and changes one consistent state.
        return run([](sftp::RegistryHandle registry, F f) -> runtime::Task<R> {
            auto guard = co_await registry->lock();
            co_return f(*guard);
        }(sftp->registry, std::move(f)));
    }

    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before the server, store and managers and outlives them. For the same reason `app` must
    // follow `sink`, which it takes as its target.
    test::TempHome home;
    Sshd sshd;
    session_store::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    std::shared_ptr<ssh::SshManager> manager = std::make_shared<ssh::SshManager>();
    std::shared_ptr<sftp::SftpManager> sftp = std::make_shared<sftp::SftpManager>();
    // Three seconds keeps the unanswered-prompt case quick, and it is also the time within which a
    // test that holds a prompt open has to answer it.
    ssh::HostKeyState host_keys = ssh::new_host_key_state(3s);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    bridge::AppHandle app{sink};
    // Atomic because the test body changes it while the host-key handler may be reading it during
    // a connect on the pool.
    std::atomic<HostKeyAnswer> answer{HostKeyAnswer::accept};
};

// Counts the closes the registry asks for.
struct FakeSftpSession : sftp::SftpSession {
    void close() override { ++closes; }
    // Counted atomically, as the registry may close the session from a coroutine on the pool while
    // the test thread reads the number.
    std::atomic<int> closes{0};
};

TEST_F(TerminalSession, ShellRoundTripThenExitClosesOnce) {
    auto connected = connect("tab-1");
    ASSERT_TRUE(connected.ok()) << connected.error();
    // Without logging asked for, both fields are present and null: there is neither a log path nor
    // a reason for lacking one.
    EXPECT_EQ(connected.value().to_json().dump(), R"({"log_path":null,"log_error":null})");
    // The unknown key was asked about once and is now trusted.
    EXPECT_EQ(events_named("host-key-verify").size(), 1u);
    // Accepting the prompt writes the key to disk under "host:port", so two servers on one host
    // with different ports have separate entries.
    EXPECT_NE(read_file(home.path() / ".tarnowick" / "known_hosts.json").find("127.0.0.1:" + std::to_string(sshd.port())),
              std::string::npos);
    EXPECT_EQ(fs::status(home.path() / ".tarnowick").permissions() & fs::perms::all, fs::perms::owner_all);

    // The terminal echoes the typed line, which contains $((6*7)) and not 42. Only the shell's own
    // output can match the needle, so the check proves a full round trip. The \r stands for the
    // Enter key.
    ASSERT_TRUE(write("tab-1", "echo $((6*7))\r").ok());
    EXPECT_TRUE(wait_output("tab-1", "42\r\n")) << output("tab-1");

    ASSERT_TRUE(write("tab-1", "exit\r").ok());
    ASSERT_TRUE(wait_event("ssh-close-tab-1"));
    // Gives a second close or a late error event time to show up; without the pause the count of
    // one would be checked too early to mean much.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_named("ssh-close-tab-1").size(), 1u);
    EXPECT_TRUE(events_named("ssh-error-tab-1").empty());
    EXPECT_EQ(events_named("ssh-close-tab-1")[0].payload, "null");
    EXPECT_FALSE(registered("tab-1"));
    // Once the shell has exited the tab is no longer registered, so input for it is refused with
    // an error that names the tab.
    auto late = write("tab-1", "x");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "No connection for tab tab-1");
}

TEST_F(TerminalSession, AuthenticationTable) {
    struct Case {
        std::string session;
        std::optional<std::string> override_password;
        std::string error;  // empty: connects
    };
    const std::string load_error = "Failed to load private key. Check the file exists and is readable.";
    // The override takes precedence over the stored password in both directions: "pw" fails with a
    // wrong override although its stored password is right, and "nopw" connects with a right one
    // although nothing is stored. An encrypted key and an empty key path give the same load error.
    const Case cases[] = {
        {"pw", std::nullopt, ""},
        {"pw", std::string("wrong"), "Password authentication rejected"},
        {"nopw", std::nullopt, "No password stored for this session"},
        {"nopw", sshd.password(), ""},
        {"ed", std::nullopt, ""},
        {"rsa", std::nullopt, ""},
        {"locked-key", std::nullopt, load_error},
        {"empty-key", std::nullopt, load_error},
        {"missing", std::nullopt, "Session missing not found"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        // A tab of its own for every case, from auth-0 to auth-8, so that no case replaces the
        // connection of another and registered() speaks for this case only.
        std::string tab = "auth-" + std::to_string(n++);
        auto result = connect(tab, c.session, [&](ssh::ConnectRequest& r) {
            if (c.override_password) r.password_override.emplace(*c.override_password);
        });
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error();
            EXPECT_TRUE(registered(tab));
            EXPECT_TRUE(disconnect(tab).ok());
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(registered(tab));
        }
    }
}

TEST_F(TerminalSession, HostKeyAnswers) {
    const std::string id = "127.0.0.1:" + std::to_string(sshd.port());
    answer = HostKeyAnswer::reject;
    auto rejected = connect("hk");
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error(), "SSH connection failed: Host key rejected");
    // A rejected key leaves no trace on disk, which is why the next connect asks again.
    EXPECT_FALSE(fs::exists(home.path() / ".tarnowick" / "known_hosts.json"));

    answer = HostKeyAnswer::ignore;  // the 3 s answer limit of this fixture passes
    // Silence is treated like a rejection: after the limit the connect fails with the same text,
    // so the caller can't tell the two apart.
    auto unanswered = connect("hk");
    ASSERT_FALSE(unanswered.ok());
    EXPECT_EQ(unanswered.error(), "SSH connection failed: Host key rejected");

    // A different key on record: the prompt says "changed" and names the old one.
    ASSERT_TRUE(ssh::record_host_key(home.path() / ".tarnowick", id,
                                     {"ssh-ed25519", "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", "1000"})
                    .ok());
    answer = HostKeyAnswer::accept;
    auto changed = connect("hk");
    ASSERT_TRUE(changed.ok()) << changed.error();
    auto prompts = events_named("host-key-verify");
    // One prompt each for the rejected, the unanswered and the changed-key connect. The count must
    // still be 3 after the final connect, which finds the accepted key on record.
    ASSERT_EQ(prompts.size(), 3u);
    auto last = bridge::Json::parse(prompts.back().payload);
    EXPECT_EQ(last.at("status"), "changed");
    EXPECT_EQ(last.at("old_fingerprint"), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    // Accepted: the new key replaced the old one, and the next connect asks nothing.
    ASSERT_TRUE(disconnect("hk").ok());
    ASSERT_TRUE(connect("hk").ok());
    EXPECT_EQ(events_named("host-key-verify").size(), 3u);
}

// The kernel completes the TCP handshake for a listening socket even though nothing calls accept,
// so the client gets connected and then waits for an SSH greeting that doesn't come. The timeout
// must therefore cover the protocol exchange and not just the TCP connect.
TEST_F(TerminalSession, ConnectTimesOutAgainstASilentListener) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the kernel picks a free one. getsockname then writes it
    // back into addr, from where the session takes it in host byte order.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ssh::ConnectionOptions quick;
    quick.connect_timeout = 1s;
    // Must happen before connect(), which builds its context from the current `manager`.
    manager = std::make_shared<ssh::SshManager>(quick);
    models::Session session;
    session.id = "silent";
    session.host = "127.0.0.1";
    session.port = ntohs(addr.sin_port);
    session.username = "x";
    ASSERT_TRUE(run(session_store::save_session_cmd(store, session, std::string("pw"))).ok());
    auto started = std::chrono::steady_clock::now();
    auto result = connect("silent-tab", "silent");
    ::close(fd);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Connection timed out.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(TerminalSession, OverlappingConnectsLeaveOnlyTheLaterOne) {
    // Both attempts wait at the same host-key prompt; one answer settles both, and the
    // earlier attempt then finds itself superseded.
    answer = HostKeyAnswer::ignore;
    auto first = connect_async("tab");
    // The first attempt has to be at its prompt before the second one starts; otherwise it would
    // be left to chance which of them is the later.
    ASSERT_TRUE(wait_event(ssh::host_key_event_name.data()));
    auto second = connect_async("tab");
    ASSERT_TRUE(sink->wait_until([](const std::vector<Event>& events) {
        int prompts = 0;
        // The comparison adds 1 for a match and 0 otherwise. Waiting for two prompts makes sure
        // that both attempts are pending when the answer is given.
        for (const auto& e : events) prompts += e.name == ssh::host_key_event_name;
        return prompts >= 2;
    }));
    // Uses the attempt_id of the first prompt, so the answer is addressed to the earlier attempt
    // and yet releases the later one as well.
    auto prompt = bridge::Json::parse(events_named(ssh::host_key_event_name.data())[0].payload);
    ssh::respond_host_key(*host_keys, "127.0.0.1", sshd.port(), true, prompt.at("attempt_id").get<std::string>());
    auto a = first.get();
    auto b = second.get();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), ssh::superseded_text);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_TRUE(write("tab", "echo later-$((1+1))\r").ok());
    EXPECT_TRUE(wait_output("tab", "later-2"));
    auto generation = run(manager->get_handle_generation("tab"));
    ASSERT_TRUE(generation);
    // The manager and the SFTP registry have to agree on which attempt owns the tab. If the
    // earlier attempt had left its own generation in the registry, SFTP opens for the surviving
    // connection would be refused.
    EXPECT_TRUE(with_registry([&](sftp::SessionRegistry& r) { return r.is_current("tab", generation->second); }));
    EXPECT_TRUE(events_named("ssh-close-tab").empty());
}

TEST_F(TerminalSession, DisconnectDuringTheHostKeyWaitSupersedesTheConnect) {
    answer = HostKeyAnswer::ignore;
    auto pending = connect_async("tab");
    ASSERT_TRUE(wait_event(ssh::host_key_event_name.data()));
    // Nothing is registered for the tab yet, but the disconnect still succeeds and outdates the
    // pending attempt. Accepting the key afterwards must not bring the tab back to life.
    ASSERT_TRUE(disconnect("tab").ok());
    auto prompt = bridge::Json::parse(events_named(ssh::host_key_event_name.data())[0].payload);
    ssh::respond_host_key(*host_keys, "127.0.0.1", sshd.port(), true, prompt.at("attempt_id").get<std::string>());
    auto result = pending.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ssh::superseded_text);
    EXPECT_FALSE(registered("tab"));
}

TEST_F(TerminalSession, OnlyDisconnectSshSaysGoodbyeToTheServer) {
    struct Case {
        const char* name;
        std::function<void(TerminalSession&)> act;
        std::vector<std::string> ends;  // as the server saw them, connection by connection
    };
    const Case cases[] = {
        {"disconnect_ssh",
         [](TerminalSession& t) {
             ASSERT_TRUE(t.connect("closed").ok());
             ASSERT_TRUE(t.disconnect("closed").ok());
         },
         {"11: user closed tab"}},
        {"replaced by a newer connect_ssh",
         [](TerminalSession& t) {
             // The second connect on the same tab replaces the first. The server thus sees two
             // connections: the first closes without a message, the second with the goodbye of the
             // explicit disconnect.
             ASSERT_TRUE(t.connect("replaced").ok());
             ASSERT_TRUE(t.connect("replaced").ok());
             ASSERT_TRUE(t.disconnect("replaced").ok());
         },
         {"", "11: user closed tab"}},
        {"failed authentication",
         [](TerminalSession& t) {
             // The connection was already made when the password was refused, so the server logs
             // one, and it ends without a message.
             auto failed = t.connect("auth", "pw", [](ssh::ConnectRequest& r) { r.password_override.emplace("wrong"); });
             ASSERT_FALSE(failed.ok());
         },
         {""}},
        {"superseded at registration",
         [](TerminalSession& t) {
             // An unknown key again, so that the connect waits at the prompt.
             fs::remove(t.home.path() / ".tarnowick" / "known_hosts.json");
             t.answer = HostKeyAnswer::ignore;
             // The sink keeps the events of the earlier cases, so the wait below looks for more
             // prompts than there were, and back() then picks the newest one.
             auto prompts = t.events_named(ssh::host_key_event_name.data()).size();
             auto pending = t.connect_async("superseded");
             ASSERT_TRUE(t.sink->wait_until([&](const std::vector<Event>& events) {
                 std::size_t n = 0;
                 for (const auto& e : events) n += e.name == ssh::host_key_event_name;
                 return n > prompts;
             }));
             ASSERT_TRUE(t.disconnect("superseded").ok());
             auto prompt = bridge::Json::parse(t.events_named(ssh::host_key_event_name.data()).back().payload);
             ssh::respond_host_key(*t.host_keys, "127.0.0.1", t.sshd.port(), true,
                                   prompt.at("attempt_id").get<std::string>());
             auto result = pending.get();
             ASSERT_FALSE(result.ok());
             EXPECT_EQ(result.error(), ssh::superseded_text);
             // The fixture is shared by the cases, so the automatic answer is put back for
             // whatever connects next.
             t.answer = HostKeyAnswer::accept;
         },
         {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log position is taken before the action, so that connection_ends sees this case's
        // connections and not those of the cases before it.
        auto from = sshd.log().size();
        c.act(*this);
        EXPECT_EQ(connection_ends(sshd, from), c.ends);
    }
}

TEST_F(TerminalSession, ReconnectReplacesSilentlyAndClosesTheOldSftpSession) {
    ASSERT_TRUE(connect("tab").ok());
    auto old_generation = run(manager->get_handle_generation("tab"));
    ASSERT_TRUE(old_generation);
    auto session = std::make_shared<FakeSftpSession>();
    auto installed = with_registry([&](sftp::SessionRegistry& r) {
        // Opening SFTP takes two steps: reserve_open hands out a token for the current generation,
        // and install accepts a session only with it. The lambda gives false when either step
        // fails.
        auto token = r.reserve_open("tab", old_generation->second);
        return token && r.install("tab", old_generation->second, *token, session).ok();
    });
    ASSERT_TRUE(installed);
    // The old connection floods and stays alive (its handle is borrowed above): none of its
    // output may reach the tab once the reconnect has returned.
    ASSERT_TRUE(write("tab", "cat /dev/zero | base64\r").ok());
    // Zero bytes encode to the letter A in base64, so a long run of them marks output of the
    // flood; neither the prompt nor the commands typed here contain one.
    const std::string zeros(64, 'A');
    ASSERT_TRUE(wait_output("tab", zeros));
    ASSERT_TRUE(connect("tab").ok());
    // Taken once connect() has returned, which is the moment from which old output is forbidden.
    // Flood data recorded before this index is allowed.
    auto reconnected_at = sink->count();
    std::this_thread::sleep_for(300ms);
    auto events = sink->events();
    for (auto i = reconnected_at; i < events.size(); ++i) {
        if (events[i].name != "ssh-data-tab") continue;
        auto bytes = crypto::base64_decode(bridge::Json::parse(events[i].payload).get<std::string>());
        ASSERT_TRUE(bytes.ok());
        EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()).find(zeros), std::string::npos)
            << "old output after the reconnect";
    }
    auto new_generation = run(manager->get_handle_generation("tab"));
    ASSERT_TRUE(new_generation);
    EXPECT_NE(new_generation->second, old_generation->second);
    // `first` is the connection handle and `second` the generation. Both must be new: a reused
    // generation would let work begun on the old connection pass as current.
    EXPECT_NE(new_generation->first, old_generation->first);
    EXPECT_EQ(session->closes.load(), 1);
    // The token check is tied to the generation, so someone still holding the old one can't
    // reserve an open on the new connection.
    EXPECT_FALSE(with_registry([&](sftp::SessionRegistry& r) { return r.reserve_open("tab", old_generation->second); }));
    // The old connection's end raises nothing; the new one still works.
    ASSERT_TRUE(write("tab", "echo fresh-$((2+3))\r").ok());
    EXPECT_TRUE(wait_output("tab", "fresh-5"));
    EXPECT_TRUE(events_named("ssh-close-tab").empty());

    // A second tab on the same saved session is independent.
    ASSERT_TRUE(connect("other").ok());
    auto other = run(manager->get_handle_generation("other"));
    ASSERT_TRUE(other);
    EXPECT_NE(other->second, new_generation->second);
    EXPECT_NE(other->first, new_generation->first);

    ASSERT_TRUE(disconnect("tab").ok());
    EXPECT_FALSE(run(manager->get_handle("tab")));
    EXPECT_FALSE(run(manager->get_handle_generation("tab")));
    EXPECT_FALSE(run(manager->get_handle("never")));
    EXPECT_TRUE(registered("other"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(events_named("ssh-close-tab").empty());
    // Disconnecting a tab that was not connected counts as success, so callers need not check
    // first.
    EXPECT_TRUE(disconnect("never").ok());
}

TEST_F(TerminalSession, ServerSideEndsGiveClose) {
    struct Case {
        const char* name;
        std::function<void(TerminalSession&, const std::string&)> end;
        ssh::ConnectionOptions options;
    };
    // With a probe every 500 ms and two allowed to go unanswered, a frozen server is noticed after
    // roughly one to one and a half seconds, well inside the 15 s wait below.
    ssh::ConnectionOptions keepalive;
    keepalive.keepalive_interval = 500ms;
    keepalive.keepalive_max = 2;
    const Case cases[] = {
        {"killed session", [](TerminalSession& t, const std::string&) { t.sshd.signal_sessions(SIGKILL); }, {}},
        {"stopped server, keep-alive expires",
         [](TerminalSession& t, const std::string&) { t.sshd.signal_sessions(SIGSTOP); }, keepalive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager = std::make_shared<ssh::SshManager>(c.options);
        // The first letter of the name makes the tabs end-k and end-s. Separate tabs matter
        // because close events are counted per tab and the sink is not emptied between cases.
        std::string tab = std::string("end-") + c.name[0];
        ASSERT_TRUE(connect(tab).ok());
        ASSERT_TRUE(write(tab, "echo ready\r").ok());
        ASSERT_TRUE(wait_output(tab, "ready\r\n"));
        c.end(*this, tab);
        EXPECT_TRUE(wait_event("ssh-close-" + tab, 15s));
        EXPECT_FALSE(registered(tab));
        // Clears away the old connection's server processes, which in the second case are still
        // stopped, before the same tab connects again.
        sshd.signal_sessions(SIGCONT);
        sshd.signal_sessions(SIGKILL);
        // The tab reconnects, and nothing of the old connection ends the new one.
        ASSERT_TRUE(connect(tab).ok());
        ASSERT_TRUE(write(tab, "echo back-$((20+22))\r").ok());
        EXPECT_TRUE(wait_output(tab, "back-42\r\n"));
        // Longer than the two 500 ms keep-alive periods, so a leftover timer or a late end of the
        // old connection would have fired by now. The single close event counted next is the one
        // from the first connection.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(events_named("ssh-close-" + tab).size(), 1u);
        EXPECT_TRUE(registered(tab));
        ASSERT_TRUE(disconnect(tab).ok());
    }
}

TEST_F(TerminalSession, WritesKeepTheirOrderWhileTheStoreIsContended) {
    ASSERT_TRUE(connect("tab").ok());
    // Somewhere the test user may write.
    char dir_template[] = "/tmp/tarnowick-typed-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    ::chmod(dir_template, 0777);
    const fs::path target = fs::path(dir_template) / "typed";
    // Echo is turned off so that the typed characters go to the file without coming back as
    // output. The pause after it lets cat start before the keys arrive.
    ASSERT_TRUE(write("tab", "stty -echo; cat > " + target.string() + "\r").ok());
    std::this_thread::sleep_for(500ms);

    bridge::CommandTable table;
    const ssh::SshContext ctx = context();
    // The second argument names the field whose value decides the order: calls with the same tabId
    // have to take effect in the order they were dispatched, even though each is a coroutine that
    // may wait for the store.
    table.add_ordered("ssh_write", "tabId", [ctx](bridge::Args args) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, args.required<std::string>("tabId"));
        TARNOWICK_CO_TRY(auto data, args.required<std::string>("data"));
        co_return bridge::to_reply(co_await ssh::ssh_write(ctx, std::move(tab), std::move(data)));
    });
    std::atomic<bool> stop{false};
    // Takes the store lock again and again, holding it for 2 ms each time. ssh_write needs the
    // store to see whether the vault is unlocked, so the writes pile up behind this lock, which is
    // when a wrong order could show.
    std::thread contender([&] {
        while (!stop) {
            run([](session_store::StoreHandle s) -> runtime::Task<int> {
                auto guard = co_await s->lock();
                co_await runtime::sleep_for(2ms);
                co_return 0;
            }(store));
        }
    });
    std::string typed;
    std::atomic<int> replies{0};
    for (int i = 0; i < 2000; ++i) {
        // Steps through the alphabet by 7: a, h, o, v, c and so on. As 7 and 26 share no factor,
        // 26 letters pass before one repeats, so swapped neighbours always change the text.
        char c = static_cast<char>('a' + (i * 7) % 26);
        typed += c;
        bridge::Json args = {{"tabId", "tab"}, {"data", b64(std::string(1, c))}};
        table.dispatch("ssh_write", args.dump(), [&](bridge::Outcome) { ++replies; });
    }
    for (int i = 0; i < 3000 && replies < 2000; ++i) std::this_thread::sleep_for(10ms);
    // The thread is stopped and joined before the next assertion can leave the test, since
    // destroying a joinable std::thread ends the program.
    stop = true;
    contender.join();
    ASSERT_EQ(replies.load(), 2000);
    // The terminal is in line mode, so the 2000 characters reach cat only when the line is ended.
    // Ctrl-D on the then empty line is its end of input, and cat exits.
    ASSERT_TRUE(write("tab", "\r\x04").ok());
    // Waits up to 5 s for the file to reach its full length; the extra 1 is the newline made from
    // the \r.
    for (int i = 0; i < 500 && read_file(target).size() < typed.size() + 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(target), typed + "\n");
    fs::remove_all(dir_template);
}

TEST_F(TerminalSession, InputAndResize) {
    ASSERT_TRUE(connect("tab", "pw", [](ssh::ConnectRequest& r) {
                    r.cols = 0;
                    r.rows = 0;
                }).ok());
    ASSERT_TRUE(write("tab", "stty size\r").ok());
    // stty prints rows before columns, so a request for 0 by 0 has been raised to 1 row and 2
    // columns. The resize below, given as 132 columns and 43 rows, reads back as "43 132" for the
    // same reason.
    EXPECT_TRUE(wait_output("tab", "1 2\r\n")) << output("tab");
    ASSERT_TRUE(run(ssh::ssh_resize(context(), "tab", 132, 43)).ok());
    ASSERT_TRUE(write("tab", "stty size\r").ok());
    EXPECT_TRUE(wait_output("tab", "43 132\r\n")) << output("tab");

    struct Case {
        std::string data;
        std::string error;  // empty: queued
    };
    // "AAE=" is the two bytes 0 and 1. With one '=' the last symbol carries two unused bits that
    // must be zero: E is 000100 and passes, F is 000101 and is refused. The errors give the
    // symbol's character code, 10 for the newline and 70 for F, with its offset.
    const Case cases[] = {
        {"", ""},
        {"AAE=", ""},
        {"AAE", "Base64 decode: Invalid padding"},
        {"AA\nE=", "Base64 decode: Invalid symbol 10, offset 2."},
        {"AAF=", "Base64 decode: Invalid last symbol 70, offset 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto result = run(ssh::ssh_write(context(), "tab", c.data));
        if (c.error.empty()) {
            EXPECT_TRUE(result.ok()) << result.error();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
    auto resize_unknown = run(ssh::ssh_resize(context(), "nope", 80, 24));
    ASSERT_FALSE(resize_unknown.ok());
    EXPECT_EQ(resize_unknown.error(), "No connection for tab nope");
}

// A page that stops taking terminal output: ssh-data payloads count against a bound until
// it takes them; everything else goes on to the recording sink.
class HeldPage : public bridge::EventSink {
public:
    static constexpr std::size_t bound = 256 * 1024;

    explicit HeldPage(std::shared_ptr<test::RecordingSink> rest) : rest_(std::move(rest)) {}

    void deliver(std::string event, std::string payload_json) override {
        // Host-key prompts and close events take this way out, so the fixture's automatic answer
        // keeps working for a connection that uses this page.
        if (event.rfind("ssh-data-", 0) != 0) return rest_->deliver(std::move(event), std::move(payload_json));
        std::lock_guard lock(mutex_);
        in_flight_.add(payload_json.size());
        // When not held, a payload is taken at once and the count returns to its earlier value.
        // While held, it stays counted until take_all.
        if (!held_) in_flight_.remove(payload_json.size());
        auto bytes = crypto::base64_decode(bridge::Json::parse(payload_json).get<std::string>());
        // The text is kept whether the page is held or not. Holding affects only the byte count,
        // so text() shows what was delivered and not what was taken.
        if (bytes.ok()) text_.append(bytes.value().begin(), bytes.value().end());
        ++events_;
    }
    // The sender awaits this to learn when it may go on. While the page is held at its bound, the
    // wait lasts until take_all makes room.
    runtime::Task<void> wait_for_capacity() override { return in_flight_.wait_for_room(); }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void take_all() {
        {
            std::lock_guard lock(mutex_);
            // Cleared before the bytes are released: a delivery that comes later takes its own
            // bytes off again. In the reverse order, a payload arriving between the two steps
            // would stay counted.
            held_ = false;
        }
        in_flight_.remove(in_flight_.bytes());
    }
    std::size_t in_flight() const { return in_flight_.bytes(); }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::size_t events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    bool wait_text(const std::string& needle, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (text().find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

private:
    std::shared_ptr<test::RecordingSink> rest_;
    std::mutex mutex_;
    bool held_ = false;
    std::string text_;
    std::size_t events_ = 0;
    runtime::InFlightBound in_flight_{bound};
};

TEST_F(TerminalSession, APageThatFallsBehindHoldsTheServerBackAndLosesNothing) {
    auto page = std::make_shared<HeldPage>(sink);
    ssh::SshContext held{store, manager, sftp, host_keys, bridge::AppHandle(page)};
    ssh::ConnectRequest request;
    request.session_id = "pw";
    request.tab_id = "tab";
    ASSERT_TRUE(run(ssh::connect_ssh(held, std::move(request))).ok());
    // The empty quotes vanish when the shell reads the line, so its output is READY while the
    // echoed command still says RE''ADY. The START and END markers below use the same trick.
    ASSERT_TRUE(run(ssh::ssh_write(held, "tab", b64("echo RE''ADY\r"))).ok());
    ASSERT_TRUE(page->wait_text("READY", 10s)) << page->text();

    // 8 MiB of zeros as base64: 11,184,811 'A's and one '=' between the markers.
    page->hold();
    ASSERT_TRUE(run(ssh::ssh_write(held, "tab", b64("echo S''TART; head -c 8M /dev/zero | base64; echo E''ND\r"))).ok());
    std::this_thread::sleep_for(1500ms);
    auto held_bytes = page->in_flight();
    // The bound, plus what the owner may send on its own between two looks at it: the
    // channel's 1 MiB read-ahead as base64, and one chunk. Without the bound the whole
    // output (14.9 MB of payload) would be here.
    EXPECT_GT(held_bytes, 0u);
    // That is 262,144 plus 1,536,000 bytes. One MiB of read-ahead comes to about 1,398,000
    // characters in base64, and the remainder leaves room for the chunk in progress.
    EXPECT_LE(held_bytes, HeldPage::bound + 1500 * 1024);
    std::this_thread::sleep_for(500ms);
    // An unchanged count half a second later shows that the sender has really stopped and is not
    // just slow.
    EXPECT_EQ(page->in_flight(), held_bytes) << "output went on while the page held it";

    page->take_all();
    ASSERT_TRUE(page->wait_text("END\r\n", 60s));
    auto text = page->text();
    auto start = text.find("START\r\n");
    auto end = text.find("END\r\n", start);
    ASSERT_NE(start, std::string::npos);
    // 7 is the length of "START\r\n", so the body begins right after the marker and ends just
    // before the other one.
    auto body = text.substr(start + 7, end - start - 7);
    // 8 MiB is 8,388,608 bytes, or 2,796,202 groups of three with 2 bytes left over. That makes
    // 2,796,203 groups of four characters, 11,184,812 in total, the last of them the '='. A single
    // lost or repeated chunk would change the count.
    EXPECT_EQ(std::count(body.begin(), body.end(), 'A'), 11184811);
    EXPECT_EQ(std::count(body.begin(), body.end(), '='), 1);
    EXPECT_EQ(body.find_first_not_of("A=\r\n"), std::string::npos);

    // Disconnecting during a flood: no output of the tab follows disconnect_ssh.
    ASSERT_TRUE(run(ssh::ssh_write(held, "tab", b64("cat /dev/zero | base64\r"))).ok());
    auto events_before = page->events();
    auto flooding_by = std::chrono::steady_clock::now() + 10s;
    // Two hundred events prove that the flood is running when the disconnect comes; on an idle tab
    // the check after it would prove nothing.
    while (page->events() < events_before + 200 && std::chrono::steady_clock::now() < flooding_by)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(page->events(), events_before + 200);
    ASSERT_TRUE(run(ssh::disconnect_ssh(held, "tab")).ok());
    // Read after disconnect_ssh has returned. Output delivered while the disconnect was in
    // progress is allowed, but the number must stand still from here on.
    auto after = page->events();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(page->events(), after);
}

TEST_F(TerminalSession, LockedVaultRefusesInputAndConnect) {
    ASSERT_TRUE(connect("tab").ok());
    run([](session_store::StoreHandle s) -> runtime::Task<int> {
        auto guard = co_await s->lock();
        // Dropping the key is what locks the vault here. The tab's connection is untouched, so the
        // refusal of the write comes from the vault check and not from a lost connection.
        guard->encryption_key.reset();
        co_return 0;
    }(store));
    auto refused = write("tab", "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "vault is locked");
    auto connect_refused = connect("tab2");
    ASSERT_FALSE(connect_refused.ok());
    EXPECT_EQ(connect_refused.error(), "vault is locked");
    EXPECT_FALSE(registered("tab2"));
}

TEST_F(TerminalSession, SessionLogFollowsTheTab) {
    auto log_on = [](ssh::ConnectRequest& r) {
        r.log_enabled = true;
        // More than 16 bits can hold. The connect must still succeed and keep its log, with the
        // width limited to 65535 as the log_width checks at the end show.
        r.cols = 70000;
    };
    auto first = connect("tab", "pw", log_on);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first.value().log_path);
    EXPECT_FALSE(first.value().log_error);
    const fs::path log_path = *first.value().log_path;
    // The returned path is compared with the resolved folder, because the temporary home may
    // itself be reached through a symbolic link.
    EXPECT_EQ(log_path.parent_path(), fs::canonical(home.path() / ".tarnowick" / "logs"));
    ASSERT_TRUE(write("tab", "echo logged-$((40+2))\r").ok());
    ASSERT_TRUE(wait_output("tab", "logged-42\r\n"));

    // A reconnect continues the same file.
    auto second = connect("tab", "pw", log_on);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value().log_path, first.value().log_path);
    ASSERT_TRUE(write("tab", "echo again-$((1+1))\r").ok());
    ASSERT_TRUE(wait_output("tab", "again-2\r\n"));
    ASSERT_TRUE(disconnect("tab").ok());
    std::string text;
    // The log may reach the disk after the disconnect has returned, so the file is read again for
    // up to 4 s.
    for (int i = 0; i < 200; ++i) {
        text = read_file(log_path);
        if (text.find("again-2") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(text.find("logged-42"), std::string::npos) << text;
    EXPECT_NE(text.find("again-2"), std::string::npos) << text;

    // After the disconnect the tab forgets its log.
    auto no_log = run(ssh::reveal_session_log(context(), "tab"));
    ASSERT_FALSE(no_log.ok());
    EXPECT_EQ(no_log.error(), "This tab has no session log.");

    // A refused folder: connected, not logged, and the reason given.
    auto refused = connect("tab", "pw", [&](ssh::ConnectRequest& r) {
        r.log_enabled = true;
        r.log_dir = (home.path() / ".ssh" / "logs").string();
    });
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_FALSE(refused.value().log_path);
    EXPECT_EQ(refused.value().log_error, "Session logs can't be stored inside ~/.ssh.");
    EXPECT_TRUE(registered("tab"));

    // A log whose file is gone.
    auto third = connect("tab", "pw", log_on);
    ASSERT_TRUE(third.ok());
    ASSERT_TRUE(third.value().log_path);
    // Only a reconnect on a live tab continues the file. The disconnect in between made the tab
    // forget it, so this connect starts another.
    EXPECT_NE(third.value().log_path, first.value().log_path);  // a new file after the disconnect
    fs::remove(*third.value().log_path);
    auto gone = run(ssh::reveal_session_log(context(), "tab"));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "The session log file no longer exists.");
}

TEST_F(TerminalSession, HeldHandleDelaysToolsButNotTheTerminal) {
    ssh::ConnectionOptions options;
    options.disconnect_timeout = 1s;
    manager = std::make_shared<ssh::SshManager>(options);
    const auto log_from = sshd.log().size();
    ASSERT_TRUE(connect("tab").ok());
    // The tool's command ends only once the test has seen the terminal's echo, so the tool
    // holds the handle all that time: a terminal that waited for it would deadlock here
    // and fail on its time limit, whatever the machine's load.
    char dir_template[] = "/tmp/tarnowick-held-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    ::chmod(dir_template, 0755);
    const fs::path release = fs::path(dir_template) / "release";
    std::optional<ssh::ConnectionHandle> handle = run(manager->get_handle("tab"));
    ASSERT_TRUE(handle);
    auto tool = asio::co_spawn(
        runtime::executor(),
        [](ssh::ConnectionHandle h, std::string command) -> runtime::Task<Result<std::string>> {
            // The lock is held until the command has ended, as a long-running tool would hold it.
            // The handle and the command come in as parameters so that they live in the coroutine
            // frame.
            auto connection = co_await h->lock();
            co_return co_await exec::ssh_exec(*connection, std::move(command));
        }(*handle, "until [ -e " + release.string() + " ]; do sleep 0.05; done; echo done"),
        asio::use_future);
    // Drops the test's own reference, so that it does not keep the connection alive when the
    // server log is checked at the end.
    handle.reset();
    auto release_tool = [&] { std::ofstream(release.string()) << ""; };

    ASSERT_TRUE(write("tab", "echo quick-$((3*3))\r").ok());
    bool echoed = wait_output("tab", "quick-9\r\n", 25s);
    // A zero wait only asks for the state: timeout means that the tool is still running and so
    // still has the handle.
    bool tool_waiting = tool.wait_for(0s) == std::future_status::timeout;
    // Releases the tool before the assertions, as one that fails leaves the test and the remote
    // loop would go on waiting for the file.
    if (!echoed || !tool_waiting) release_tool();
    ASSERT_TRUE(echoed) << "no echo while the tool held the handle: " << output("tab");
    ASSERT_TRUE(tool_waiting) << "the tool ended before its release";

    // The disconnect waits for the busy handle up to its limit, then gives up: it returns
    // while the tool still holds the handle, and no goodbye reaches the server.
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(disconnect("tab").ok());
    auto took = std::chrono::steady_clock::now() - started;
    bool still_held = tool.wait_for(0s) == std::future_status::timeout;
    release_tool();
    // At least the full second proves that the disconnect did wait for the handle; the generous
    // upper bound allows for a loaded machine.
    EXPECT_GE(took, options.disconnect_timeout);
    EXPECT_LT(took, options.disconnect_timeout + 10s);
    EXPECT_TRUE(still_held);
    EXPECT_FALSE(registered("tab"));
    ASSERT_EQ(tool.wait_for(30s), std::future_status::ready);
    auto tool_result = tool.get();
    ASSERT_TRUE(tool_result.ok()) << tool_result.error();
    // Giving up on the goodbye doesn't cut the tool off: its command still completes over the old
    // connection and returns its output.
    EXPECT_EQ(tool_result.value(), "done\n");
    // One connection, because the tool's command ran over the tab's own, and an empty end, because
    // the disconnect gave up before it could send its message.
    EXPECT_EQ(connection_ends(sshd, log_from), std::vector<std::string>{""});
    fs::remove_all(dir_template);
}

TEST(SessionRegistry, AttemptsAndTokens) {
    sftp::SessionRegistry registry;
    auto a = std::make_shared<FakeSftpSession>();
    auto b = std::make_shared<FakeSftpSession>();
    // No attempt has begun for the tab, so there is nothing to reserve on. begin() makes "A" the
    // current attempt, and reservations work from then on.
    EXPECT_FALSE(registry.reserve_open("t", "A"));
    registry.begin("t", "A");
    EXPECT_FALSE(registry.install("t", "A", "", a).ok());
    // The refused install above may already have closed the session, so the counter is reset to
    // count the stale install alone.
    a->closes = 0;
    auto first = registry.reserve_open("t", "A");
    // A second reservation under the same attempt outdates the first token, so of two overlapping
    // opens the later one wins, whichever finishes first.
    auto second = registry.reserve_open("t", "A");
    ASSERT_TRUE(first && second);
    // The older open is refused at install and its session closed.
    auto stale = registry.install("t", "A", *first, a);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), "SFTP_CONNECTION_LOST: SSH connection changed while opening SFTP");
    EXPECT_EQ(a->closes.load(), 1);
    ASSERT_TRUE(registry.install("t", "A", *second, b).ok());
    EXPECT_EQ(registry.session("t"), b);
    // An ending connection of another attempt changes nothing.
    registry.set_partial_copy("t", "/x", true);
    // Naming an attempt makes the call conditional: "B" is not current, so nothing happens. With
    // "A" it closes the session and clears the tab's markers; with nullopt, as for tab "u" below,
    // it applies whatever the attempt.
    registry.invalidate("t", std::string("B"));
    EXPECT_EQ(registry.session("t"), b);
    EXPECT_TRUE(registry.is_partial_copy("t", "/x"));
    registry.invalidate("t", std::string("A"));
    EXPECT_EQ(b->closes.load(), 1);
    EXPECT_FALSE(registry.is_current("t", "A"));
    EXPECT_FALSE(registry.is_partial_copy("t", "/x"));
    // Markers: twice set, once cleared is cleared; a tab without a slot is fine.
    registry.set_partial_copy("u", "/p", true);
    registry.set_partial_copy("u", "/p", true);
    registry.set_partial_copy("u", "/p", false);
    EXPECT_FALSE(registry.is_partial_copy("u", "/p"));
    registry.set_partial_copy("u", "/q", true);
    registry.invalidate("u", std::nullopt);
    EXPECT_FALSE(registry.is_partial_copy("u", "/q"));
}

TEST(KeyPath, Resolution) {
    test::TempHome home;
    struct Case {
        std::string in;
        std::string out;
    };
    // Only a leading "~/" is replaced by the home folder. A bare "~", another user's "~other",
    // relative paths and the empty string come back as they are and are not treated as errors.
    const Case cases[] = {
        {"", ""},
        {"~/", (home.path() / "").string()},
        {"~/.ssh/id_ed25519", (home.path() / ".ssh/id_ed25519").string()},
        {"~", "~"},
        {"~other/key", "~other/key"},
        {"keys/id", "keys/id"},
        {"/abs/id", "/abs/id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto path = ssh::resolve_key_path(c.in);
        ASSERT_TRUE(path.ok());
        EXPECT_EQ(path.value().string(), c.out);
    }
    // The width is kept between 2 and 65535: 0 and 1 are raised to 2, and 70000 is cut to the
    // largest 16-bit value.
    EXPECT_EQ(ssh::log_width(0), 2);
    EXPECT_EQ(ssh::log_width(1), 2);
    EXPECT_EQ(ssh::log_width(70000), 65535);
}

}  // namespace

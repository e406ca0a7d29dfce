// The SFTP client against OpenSSH's own sftp-server on a socket pair: version exchange and
// limits, pipelined streams, listings, time-outs and the end of the pipe.
#include "runtime/notify.hpp"
#include "sftp/client.hpp"

#include "../fixtures/sftp_server.hpp"
#include "sftp_support.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

using namespace tarnowick;
using namespace std::chrono_literals;
using test::counts_as_loss;
using test::read_local;
namespace fs = std::filesystem;
using sftp::Client;
using test::SftpServer;

namespace {

template <typename T>
T run(asio::awaitable<T> task) {
    // Lets a plain test body use a coroutine's result. The 60 s is the bound for the whole task,
    // far above the time limits the tests themselves check, so those are what decide a result.
    return test::run_on_pool(std::move(task), std::chrono::seconds(60));
}

// Throws instead of using ASSERT_TRUE, because gtest's ASSERT macros need a function that returns
// void. GoogleTest reports the exception as a failure of the running test.
std::shared_ptr<Client> start(SftpServer& server, sftp::ClientOptions options = {}) {
    auto client = run(Client::start(server.transport(), options));
    if (!client.ok()) throw std::runtime_error("start failed: " + client.error());
    return client.value();
}

// The same n and seed give the same bytes on each run, since the standard fixes the mt19937
// sequence; the cast keeps the low eight bits of each number. Tests can therefore compare contents
// without a stored fixture.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// Owns a fresh directory and deletes it with its contents on destruction. Tests declare it before
// the server and the client: locals are destroyed in reverse order, so the directory outlives the
// processes that use it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char templ[] = "/tmp/tarnowick-sftp-client-XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Parameters are taken by value so that the coroutine frame owns them: some callers start the task
// on the pool and go on, and a reference to a temporary path would dangle by then.
runtime::Task<Result<std::string>> read_all(std::shared_ptr<Client> client, std::string path, std::size_t window) {
    TARNOWICK_CO_TRY(auto file, co_await client->open(path, sftp::open_flag::read));
    sftp::FileReader reader(client, file.handle(), 0, window);
    std::string out;
    for (;;) {
        TARNOWICK_CO_TRY(auto chunk, co_await reader.next());
        // An empty chunk is the reader's sign for the end of the file, so it ends the loop and is
        // not an error.
        if (chunk.empty()) break;
        out += chunk;
    }
    TARNOWICK_CO_CHECK(co_await file.close());
    co_return out;
}

runtime::Task<Result<void>> write_all(std::shared_ptr<Client> client, std::string path, std::string data,
                                      std::size_t piece, std::size_t window) {
    // 0x1A is 0x02 write, 0x08 create and 0x10 truncate. Truncation matters when a test writes the
    // same path twice: bytes of the earlier file must not survive.
    TARNOWICK_CO_TRY(auto file, co_await client->open(path, 0x1A));
    sftp::FileWriter writer(client, file.handle(), 0, window);
    // substr shortens the last piece by itself, and empty data makes no write at all. A piece of 0
    // would never advance the loop.
    for (std::size_t at = 0; at < data.size(); at += piece) {
        TARNOWICK_CO_CHECK(co_await writer.write(data.substr(at, piece)));
    }
    // The order matters: WRITE requests carry the handle, so the writer has to be finished before
    // the handle is closed. Errors of writes sent earlier can still surface here.
    TARNOWICK_CO_CHECK(co_await writer.finish());
    co_return co_await file.close();
}

}  // namespace

TEST(SftpClient, VersionExchangeTakesTheServersLimitsOrTheDefaults) {
    SftpServer server;
    auto client = start(server);
    EXPECT_EQ(client->server_version(), 3u);
    EXPECT_TRUE(client->extensions().contains("limits@openssh.com"));
    // sftp-server allows 255 KiB; our own bound is lower.
    EXPECT_EQ(client->read_bytes(), 65536u);
    EXPECT_EQ(client->write_bytes(), 65536u);

    SftpServer small;
    // Both bounds lie below what the server allows, so the client's own options decide. 1000 is no
    // power of two, which shows that the value is taken as given and not rounded.
    auto tiny = start(small, {.max_read_bytes = 4096, .max_write_bytes = 1000});
    EXPECT_EQ(tiny->read_bytes(), 4096u);
    EXPECT_EQ(tiny->write_bytes(), 1000u);

    // The server is told to refuse the limits request, so the client has to fall back on defaults.
    // These differ by direction: reads keep 65536, but writes drop to 32768, half of what is used
    // when the server states its limit.
    SftpServer without_limits({"-P", "limits"});
    auto plain = start(without_limits);
    EXPECT_EQ(plain->read_bytes(), 65536u);
    EXPECT_EQ(plain->write_bytes(), 32768u);
}

TEST(SftpClient, StreamsRoundTripAFileWithManyRequestsInFlight) {
    TempDir dir;
    SftpServer server;
    auto client = start(server);
    // 5255225 bytes are 80 blocks of 65536 plus 12345, so the last request is a partial one. With
    // 100001-byte pieces the upload takes 53 writes, the last of 55173 bytes, and piece ends do
    // not line up with block ends.
    const auto data = random_bytes(5 * 1024 * 1024 + 12345, 1);
    // Pieces of 8 MiB as an upload hands them over, and of odd sizes.
    for (std::size_t piece : {std::size_t(8 * 1024 * 1024), std::size_t(100001)}) {
        auto written = run(write_all(client, dir / "f", data, piece, sftp::default_write_window));
        ASSERT_TRUE(written.ok()) << written.error();
        // Read from the disk and not through the client, so that a write error and a matching read
        // error cannot cancel out.
        EXPECT_EQ(read_local(dir / "f"), data);
    }
    auto back = run(read_all(client, dir / "f", sftp::default_read_window));
    ASSERT_TRUE(back.ok()) << back.error();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(back.value() == data);
    auto stats = client->stats();
    // Pipelined: far more than one request's worth was unanswered at a time, never more
    // than the session window.
    EXPECT_GT(stats.peak_data_in_flight, 8u * 65536u);
    EXPECT_LE(stats.peak_data_in_flight, sftp::ClientOptions{}.session_data_window);

    // A cap stops the reader, whatever the file holds beyond it.
    auto capped = run([](std::shared_ptr<Client> c, std::string path) -> runtime::Task<Result<std::string>> {
        TARNOWICK_CO_TRY(auto file, co_await c->open(path, sftp::open_flag::read));
        // The last argument is the cap. 100000 is 65536 + 34464, so it falls inside the second 64
        // KiB block and the result has to be cut there, not at a block end.
        sftp::FileReader reader(c, file.handle(), 0, sftp::default_read_window, 100000);
        std::string out;
        for (;;) {
            TARNOWICK_CO_TRY(auto chunk, co_await reader.next());
            if (chunk.empty()) break;
            out += chunk;
        }
        co_return out;
    }(client, dir / "f"));
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(capped.value(), data.substr(0, 100000));
}

TEST(SftpClient, ListingsReturnEveryEntryUpToTheBound) {
    TempDir dir;
    // Each temporary stream creates an empty file and closes it at the end of the statement, so
    // 10000 files do not use up the descriptors.
    for (int i = 0; i < 10000; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
    SftpServer server;
    auto client = start(server);
    auto listing = run(client->list_dir(dir.path().string(), 100000));
    ASSERT_TRUE(listing.ok()) << listing.error();
    std::set<std::string> names;
    for (const auto& e : listing.value()) names.insert(e.filename);
    // The size is taken from the listing and not from the set, because the set would hide an entry
    // that was returned twice.
    EXPECT_EQ(listing.value().size(), 10002u);  // with "." and ".."
    EXPECT_TRUE(names.contains("f9999") && names.contains(".."));

    // The bound does not count "." and "..": 10002 entries pass with a bound of 10000. With 9999
    // the same directory is refused outright; no shortened list comes back.
    EXPECT_TRUE(run(client->list_dir(dir.path().string(), 10000)).ok());
    auto over = run(client->list_dir(dir.path().string(), 9999));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Directory contains too many entries");
}

TEST(SftpClient, StatusRepliesReadAsTheirNameAndTheServersMessage) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    SftpServer server;
    auto client = start(server);
    // The text is the name of the status code, a colon and the server's message. OpenSSH sends the
    // same words as its message, hence the doubling.
    EXPECT_EQ(run(client->stat(dir / "missing")).error(), "No such file: No such file");
    // sftp-server reports a file that is no folder as missing (ENOTDIR).
    EXPECT_EQ(run(client->list_dir(dir / "file", 10)).error(), "No such file: No such file");
    // Version 3 of the protocol has no code for "already exists", so mkdir on an existing name and
    // an exclusive open (0x2A: write, create, exclusive) both come back as the general Failure.
    EXPECT_EQ(run(client->mkdir(dir / "file")).error(), "Failure: Failure");
    EXPECT_EQ(run(client->open(dir / "file", 0x2A)).error(), "Failure: Failure");

    SftpServer read_only({"-R"});
    auto reader = start(read_only);
    EXPECT_EQ(run(reader->remove(dir / "file")).error(), "Permission denied: Permission denied");
}

TEST(SftpClient, AnExpiredRequestFailsWithTimeoutAndTheSessionGoesOn) {
    TempDir dir;
    SftpServer server;
    auto client = start(server);
    // Shortened after the start, so the version exchange still ran under the default time limit.
    client->set_request_timeout(300ms);
    // A stopped process keeps its end of the pipe open but answers nothing. The request must
    // therefore fail by its clock and not because the channel ended.
    server.signal(SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    auto stalled = run(client->stat(dir.path().string()));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(stalled.error(), "Timeout");
    // The measurement begins before the request is sent, so it cannot come out shorter than the
    // limit. The upper bound is loose to allow for a busy machine.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(counts_as_loss("Failed to get file info: " + stalled.error()));
    server.signal(SIGCONT);
    // Raised again so that the stat at the end of the test is not held to 300 ms while the resumed
    // server works off the old request.
    client->set_request_timeout(30s);
    // Each clock starts when its request is handed to the pipe: with room for one WRITE
    // at a time, four queued ones expire one after the other, not together.
    std::vector<std::future<std::chrono::steady_clock::duration>> writes;
    {
        SftpServer narrow_server;
        // The session window equals the payload of one write below, so a second write has to wait
        // until the first has expired and given its room back.
        auto narrow = start(narrow_server, {.request_timeout = 300ms, .session_data_window = 65536});
        // Opened before the server is stopped, because the open needs an answer.
        auto file = run(narrow->open(dir / "w", 0x1A));
        ASSERT_TRUE(file.ok()) << file.error();
        narrow_server.signal(SIGSTOP);
        auto queued_at = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; ++i) {
            // The lambda captures nothing and gets everything as parameters. A coroutine frame
            // copies its parameters, but captures stay in the closure object, which is gone once
            // this statement ends.
            writes.push_back(test::start_on_pool(
                [](std::shared_ptr<Client> c, std::string handle, std::uint64_t offset,
                   std::chrono::steady_clock::time_point since) -> runtime::Task<std::chrono::steady_clock::duration> {
                    auto r = co_await c->write(handle, offset, std::string(65536, 'w'));
                    // EXPECT and not ASSERT: the ASSERT macros use a plain return, which a
                    // coroutine may not contain.
                    EXPECT_EQ(r.error(), "Timeout");
                    co_return std::chrono::steady_clock::now() - since;
                }(narrow, file.value().handle(), std::uint64_t(i) * 65536, queued_at)));
        }
        std::vector<std::chrono::steady_clock::duration> waited_for;
        // Collects all four results before the block ends, while the server and the client they
        // depend on still exist.
        for (auto& w : writes) waited_for.push_back(w.get());
        // The writes can finish in any order, so the times are sorted first. All count from the
        // one queued_at: expiries in turn fall near 300, 600, 900 and 1200 ms, while clocks
        // started together would put the last near 300 ms too and miss the 1100 ms bound.
        std::sort(waited_for.begin(), waited_for.end());
        EXPECT_LT(waited_for.front(), 900ms);
        EXPECT_GE(waited_for.back(), 1100ms);
    }

    // The late reply is dropped; the next request gets its own.
    auto later = run(client->stat(dir.path().string()));
    ASSERT_TRUE(later.ok()) << later.error();
    // value_or(0) turns absent permissions into a failed comparison instead of an exception. The
    // mask keeps just the file type bits of the mode.
    EXPECT_EQ(later.value().permissions.value_or(0) & sftp::type_mask, sftp::type_directory);
}

TEST(SftpClient, WhenThePipeEndsEveryWaitingRequestFailsAtOnce) {
    TempDir dir;
    std::ofstream(dir / "big") << random_bytes(4 * 1024 * 1024, 2);
    for (bool killed : {true, false}) {
        SftpServer server;
        auto client = start(server);
        // Stopped before anything is sent, so all requests of both rounds, the five stats and the
        // open that begins the stream, are still unanswered when the pipe ends.
        server.signal(SIGSTOP);
        std::vector<std::future<std::string>> waiting;
        for (int i = 0; i < 5; ++i) {
            waiting.push_back(test::start_on_pool(
                [](std::shared_ptr<Client> c, std::string path) -> runtime::Task<std::string> {
                    auto r = co_await c->stat(path);
                    co_return r.ok() ? std::string("ok") : r.error();
                }(client, dir.path().string())));
        }
        waiting.push_back(test::start_on_pool(
            [](std::shared_ptr<Client> c, std::string path) -> runtime::Task<std::string> {
                auto r = co_await read_all(c, path, sftp::default_read_window);
                co_return r.ok() ? std::string("ok") : r.error();
            }(client, dir / "big")));
        // Gives the pool time to send the requests.
        std::this_thread::sleep_for(200ms);
        if (killed) {
            server.signal(SIGKILL);  // still stopped: nothing more is answered
        } else {
            client->close();
        }
        // One deadline for all six futures, not two seconds for each: a pipe end that released the
        // waiters one by one after their own time-outs would overrun it.
        auto until = std::chrono::steady_clock::now() + 2s;
        for (auto& w : waiting) {
            ASSERT_EQ(w.wait_until(until), std::future_status::ready) << (killed ? "killed" : "closed");
            auto text = w.get();
            EXPECT_EQ(text, "I/O: channel closed");
            EXPECT_TRUE(counts_as_loss("read_dir failed: " + text));
        }
        EXPECT_TRUE(client->is_closed());
        // A request made after the end fails with the same text as one that was waiting, so
        // callers need to know a single message.
        EXPECT_EQ(run(client->lstat("/")).error(), "I/O: channel closed");
    }
}

TEST(SftpClient, MetadataIsNotQueuedBehindMoreThanTheSessionWindowOfTransferData) {
    TempDir dir;
    SftpServer server;
    sftp::ClientOptions options;
    // 1 MiB is room for 16 writes of 65536 bytes, far less than the two streams would like to
    // queue.
    options.session_data_window = 1024 * 1024;
    auto client = start(server, options);
    const auto data = random_bytes(24 * 1024 * 1024, 3);
    // Two streams whose own windows would queue 32 MiB.
    std::vector<std::future<Result<void>>> uploads;
    for (const char* name : {"a", "b"}) {
        uploads.push_back(test::start_on_pool(write_all(client, dir / name, data, 8 * 1024 * 1024, 16 * 1024 * 1024)));
    }
    int answered = 0;
    // wait_for(0s) polls without blocking, so metadata requests keep running one after another for
    // as long as the first upload does.
    while (uploads[0].wait_for(0s) != std::future_status::ready) {
        auto started = std::chrono::steady_clock::now();
        auto attrs = run(client->lstat(dir.path().string()));
        ASSERT_TRUE(attrs.ok()) << attrs.error();
        ++answered;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    // The loop above ends with the first upload; the second may still be running, and get waits
    // for it.
    for (auto& u : uploads) {
        auto done = u.get();
        ASSERT_TRUE(done.ok()) << done.error();
    }
    // Guards against an empty pass: had the upload finished before the first poll, the loop would
    // have checked nothing.
    EXPECT_GT(answered, 0);
    auto stats = client->stats();
    EXPECT_LE(stats.peak_data_ahead_of_metadata, options.session_data_window);
    EXPECT_LE(stats.peak_data_in_flight, options.session_data_window);
    EXPECT_EQ(read_local(dir / "b"), data);
}

TEST(SftpClient, APeerThatIsNoSftpServerFailsTheStart) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // "not-sftp\n" read as a length: 0x6e6f742d bytes. The peer stays open after it, so the
    // client's first write cannot fail before the reply is read.
    const Case cases[] = {
        {{"/bin/sh", "-c", "echo not-sftp; exec sleep 60"},
         "Limit exceeded: packet of 1852797997 bytes is over the 262144-byte bound"},
        {{"/bin/true"}, "I/O: channel closed"},
        {{"/bin/sleep", "60"}, "Timeout"},
    };
    for (const auto& c : cases) {
        auto peer = SftpServer::program(c.argv);
        // The request time limit also covers the version exchange. 500 ms ends the silent case
        // long before its sleep of 60 s is over.
        auto client = run(Client::start(peer.transport(), {.request_timeout = 500ms}));
        ASSERT_FALSE(client.ok()) << c.argv.back();
        EXPECT_EQ(client.error(), c.error) << c.argv.back();
    }
}

// sftp-server answers reads of regular files in full; a scripted peer shows what the
// reader does with a short one: the rest is asked for again and the bytes stay in order.
TEST(SftpClient, AShortReadIsCompletedBeforeTheBytesAfterIt) {
    // Plays the server inside the test process. The client's write parses requests and queues
    // finished replies; its read waits until there are some and hands them out. The mutex guards
    // the reply queue, which both sides touch; the request parser and first_read belong to write
    // alone.
    struct ScriptedServer : sftp::Transport {
        // 300000 bytes are four blocks of 65536 plus 37856, so several reads follow the short one.
        std::string file = random_bytes(300000, 4);
        sftp::PacketReader requests;
        std::deque<std::string> replies;
        runtime::Notify ready;
        std::mutex mutex;
        bool first_read = true;

        static std::string be32(std::uint32_t v) {
            return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        }
        // Takes the bare payload and puts the four-byte length in front, so the branches below
        // build just type, id and body.
        void answer(std::string payload) {
            std::lock_guard lock(mutex);
            replies.push_back(be32(static_cast<std::uint32_t>(payload.size())) + payload);
        }
        runtime::Task<Result<void>> write(std::string bytes) override {
            requests.feed(bytes);
            // One write may bring several packets or part of one; the loop answers the complete
            // ones and leaves the rest in the reader for the next call.
            while (auto next = requests.next().value()) {
                const std::string& p = *next;
                // Each byte goes through uint8_t first: where char is signed, 0xff would otherwise
                // widen to a negative number and spoil the higher bits.
                auto u32 = [&](std::size_t at) {
                    return std::uint32_t(std::uint8_t(p[at])) << 24 | std::uint32_t(std::uint8_t(p[at + 1])) << 16 |
                           std::uint32_t(std::uint8_t(p[at + 2])) << 8 | std::uint8_t(p[at + 3]);
                };
                // Handled before the id is read, because INIT has a version in that place. The
                // reply names version 3 and no extensions, so the client works with its default
                // limits.
                if (p[0] == sftp::packet_type::init) {
                    answer(std::string("\x02") + be32(3));
                    continue;
                }
                auto id = be32(u32(1));
                if (p[0] == sftp::packet_type::open) {
                    answer(std::string("\x66") + id + be32(1) + "h");
                } else if (p[0] == sftp::packet_type::read) {
                    // Positions follow from the one-byte handle "h": type 1, id 4, handle length 4
                    // and handle 1 put the offset at 10 and, eight bytes on, the length at 18. A
                    // longer handle would shift both.
                    std::uint64_t offset = std::uint64_t(u32(10)) << 32 | u32(14);
                    std::uint32_t length = u32(18);
                    if (offset >= file.size()) {
                        // Status 1 is end of file, which is how a read at or past the end is
                        // answered.
                        answer(std::string("\x65") + id + be32(1) + be32(0));
                        continue;
                    }
                    std::size_t n = std::min<std::size_t>(length, file.size() - offset);
                    // The first read comes back with only 1000 bytes.
                    if (first_read) n = 1000;
                    first_read = false;
                    answer(std::string("\x67") + id + be32(static_cast<std::uint32_t>(n)) + file.substr(offset, n));
                } else {
                    // Anything else, such as the CLOSE that read_all sends at the end, is answered
                    // with status 0, success.
                    answer(std::string("\x65") + id + be32(0) + be32(0));
                }
            }
            ready.notify();
            co_return Result<void>();
        }
        runtime::Task<Result<std::string>> read() override {
            for (;;) {
                {
                    // The lock is confined to this block so that it is released before the
                    // co_await below: the coroutine may resume on another thread, and a std::mutex
                    // must be unlocked by the thread that locked it.
                    std::lock_guard lock(mutex);
                    if (!replies.empty()) {
                        // Answers go back newest first, so the short one arrives last.
                        std::string out;
                        // Whole framed packets are reversed, never the bytes within one. The
                        // client has to match replies to requests by id, not by order of arrival.
                        while (!replies.empty()) {
                            out += replies.back();
                            replies.pop_back();
                        }
                        co_return out;
                    }
                }
                auto woken = co_await ready.wait();
                if (!woken.ok()) co_return err("channel closed");
            }
        }
        void close() override { ready.notify(); }
    };
    auto transport = std::make_unique<ScriptedServer>();
    // Copied before the transport is moved into the client; afterwards the pointer is null.
    auto expected = transport->file;
    auto client = run(Client::start(std::move(transport)));
    ASSERT_TRUE(client.ok()) << client.error();
    auto back = run(read_all(client.value(), "/f", sftp::default_read_window));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back.value() == expected);
}

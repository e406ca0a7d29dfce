// One file streamed through our SFTP client's FileReader and FileWriter on an open session
// (the pipelined requests the transfers use), against OpenSSH's `sftp` get and put of the
// same file from the same sshd, in alternating rounds of one run. OpenSSH's time is its
// batch minus a batch with only `pwd` (process start, key exchange, authentication).
// Prints medians in MiB/s and the ratios (above 1.0: ours is faster). Needs root.
//
// Usage: sftp_stream_bench [mebibytes] [rounds]
#include "crypto/crypto.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"

#include "bench_support.hpp"

#include "../../tests/fixtures/sshd.hpp"
#include "../../tests/fixtures/login.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarnowick;
namespace fs = std::filesystem;
using namespace tarnowick::bench;

namespace {

// Goes from login to channel to the sftp subsystem to the client's start, each step needing the
// one before. A failure throws, since nothing can be measured without a session.
std::shared_ptr<sftp::Client> open_session(const test::Sshd& sshd) {
    auto connected = run(test::password_login(sshd.port(), sshd.user(), sshd.password()));
    if (!connected.ok()) throw std::runtime_error(connected.error());
    auto connection = connected.value();
    auto channel = run(connection->open_session());
    if (!channel.ok()) throw std::runtime_error(channel.error());
    if (!run(channel.value()->request_subsystem("sftp")).ok()) throw std::runtime_error("subsystem");
    auto client = run(sftp::Client::start(ssh::sftp_transport(std::move(channel).value())));
    if (!client.ok()) throw std::runtime_error(client.error());
    // The connection lives as long as the process: the bench never drops it.
    static std::vector<std::shared_ptr<ssh::Connection>> keep;
    keep.push_back(connection);
    return client.value();
}

// Counts the bytes and drops them, so no local file is written on our side. An empty chunk marks
// the end of the file, and the total lets main check that nothing is missing.
runtime::Task<Result<std::uint64_t>> download(std::shared_ptr<sftp::Client> client, std::string path) {
    TARNOWICK_CO_TRY(auto file, co_await client->open(path, sftp::open_flag::read));
    sftp::FileReader reader(client, file.handle());
    std::uint64_t total = 0;
    for (;;) {
        TARNOWICK_CO_TRY(auto chunk, co_await reader.next());
        if (chunk.empty()) break;
        total += chunk.size();
    }
    TARNOWICK_CO_CHECK(co_await file.close());
    co_return total;
}

// In 8 MiB pieces, as an upload reads its local file.
runtime::Task<Result<void>> upload(std::shared_ptr<sftp::Client> client, std::string path, const std::string* data) {
    TARNOWICK_CO_TRY(auto file, co_await client->open(path, 0x1A));
    sftp::FileWriter writer(client, file.handle());
    constexpr std::size_t piece = 8 * 1024 * 1024;
    for (std::size_t at = 0; at < data->size(); at += piece) {
        // substr cuts the last piece to what is left: 20 MiB goes out as 8, 8 and 4.
        TARNOWICK_CO_CHECK(co_await writer.write(data->substr(at, piece)));
    }
    // The writes are pipelined, so a piece already handed over may still be in flight; finish
    // therefore comes before the close.
    TARNOWICK_CO_CHECK(co_await writer.finish());
    co_return co_await file.close();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    test::Sshd sshd;

    char templ[] = "/tmp/tarnowick-sftp-stream-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    ::chmod(dir.c_str(), 0777);
    std::string data(mib * 1024 * 1024, '\0');
    // A fixed seed gives the same bytes on each run.
    std::mt19937_64 gen(7);
    // Eight bytes per draw. The size is a whole number of MiB, so no tail stays unfilled.
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        auto v = gen();
        std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(dir / "source", std::ios::binary) << data;
    std::ofstream(dir / "get.batch") << "get " << (dir / "source").string() << " " << (dir / "got").string() << "\n";
    std::ofstream(dir / "put.batch") << "put " << (dir / "source").string() << " " << (dir / "put").string() << "\n";
    std::ofstream(dir / "pwd.batch") << "pwd\n";

    // One session serves all the rounds, so our login is in no timing. OpenSSH logs in again for
    // each batch, which is what the pwd batch measures.
    auto client = open_session(sshd);
    std::vector<double> our_get, our_put, their_get, their_put;
    for (int r = 0; r < rounds; ++r) {
        auto started = Clock::now();
        auto got = run(download(client, (dir / "source").string()));
        our_get.push_back(seconds_since(started));
        if (!got.ok() || got.value() != data.size()) throw std::runtime_error("download failed");
        started = Clock::now();
        auto put = run(upload(client, (dir / "ours").string(), &data));
        our_put.push_back(seconds_since(started));
        if (!put.ok()) throw std::runtime_error(put.error());
        // One base per round serves both the get and the put.
        double base = openssh_batch(sshd, dir / "pwd.batch");
        // Noise can make the base longer than the batch, and the floor keeps the time positive for
        // the divisions below. A get batch of 0.90 s with a base of 0.30 s counts as 0.60 s, or
        // 213.3 MiB/s for 128 MiB.
        their_get.push_back(std::max(openssh_batch(sshd, dir / "get.batch") - base, 1e-6));
        their_put.push_back(std::max(openssh_batch(sshd, dir / "put.batch") - base, 1e-6));
    }
    // The rounds upload to the same path, so this looks at the file as the last one left it, by
    // size alone. The answer is kept so that the directory is removed before a mismatch throws.
    bool same = fs::file_size(dir / "ours") == data.size();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!same) throw std::runtime_error("upload size differs");

    // The ratios below divide times, theirs over ours, which equals our rate over theirs: 0.6 s
    // against 0.4 s gives 1.50.
    auto rate = [&](double s) { return static_cast<double>(mib) / s; };
    std::printf("%zu MiB, %d rounds, loopback (medians; shared machine, expect noise)\n", mib, rounds);
    std::printf("  download: ours %7.1f MiB/s   OpenSSH sftp get %7.1f MiB/s   ratio ours/OpenSSH %.2f\n",
                rate(median(our_get)), rate(median(their_get)), median(their_get) / median(our_get));
    std::printf("  upload:   ours %7.1f MiB/s   OpenSSH sftp put %7.1f MiB/s   ratio ours/OpenSSH %.2f\n",
                rate(median(our_put)), rate(median(their_put)), median(their_put) / median(our_put));
    auto stats = client->stats();
    std::printf("  most data in flight: %zu bytes; most ahead of a metadata request: %zu bytes\n",
                stats.peak_data_in_flight, stats.peak_data_ahead_of_metadata);
    return 0;
}

// Whole transfers through the commands' own code (sftp_upload; sftp_download once it is
// there) against OpenSSH's `sftp` put and get of the same file from the same sshd, with one
// cipher both sides must use, in alternating rounds of one run:
// - 1 GiB each way on loopback (files in /dev/shm);
// - the same at 25 ms added each way by our delay relay on 127.0.0.1 (smaller by default:
//   at 50 ms round trip a GiB takes minutes);
// - sftp_list_dir of a small folder, 50 times, while a 1 GiB transfer runs (p50/p95).
// OpenSSH's time is its batch minus a batch with only `pwd` (process start, key exchange,
// authentication). Prints medians in MiB/s and the ratios (above 1.0: ours is faster).
// Needs root (the sshd fixture).
//
// Usage: sftp_transfer_bench [loopback MiB] [delayed MiB] [rounds] [cipher]
#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"

#include "bench_support.hpp"
#include "delay_relay.hpp"

#include "../../tests/fixtures/sshd.hpp"
#include "../../tests/fixtures/tab_connection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <atomic>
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
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t no_limit = ~std::uint64_t(0);

// Counts the progress events as the window would receive them.
class CountingSink : public bridge::EventSink {
public:
    void deliver(std::string, std::string) override { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::uint64_t> count{0};
};

// A terminal tab as connect_ssh leaves it, with its SFTP session open, on the given port.
struct Tab {
    std::string id;
    sftp::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    std::shared_ptr<ssh::SshManager> ssh = std::make_shared<ssh::SshManager>();
    sftp::ManagerHandle sftp = std::make_shared<sftp::SftpManager>();
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();

    Tab(const test::Sshd& sshd, std::uint16_t port, std::string tab_id) : id(std::move(tab_id)) {
        std::array<std::uint8_t, crypto::VaultKey::size> bytes{};
        bytes.fill(5);
        run([](sftp::StoreHandle store, crypto::VaultKey key) -> runtime::Task<int> {
            auto guard = co_await store->lock();
            guard->set_encryption_key(std::move(key));
            co_return 0;
        }(store, crypto::VaultKey(bytes)));
        auto connected = run(ssh::Connection::connect({"127.0.0.1", port, sshd.user()}, {},
                                                      [](ssh::ServerKey) -> runtime::Task<Result<bool>> { co_return true; }));
        if (!connected.ok()) throw std::runtime_error(connected.error());
        auto connection = connected.value();
        if (!run(connection->auth_password(crypto::SecretString(sshd.password()))).ok()) throw std::runtime_error("auth");
        run(test::register_tab(ssh, sftp, id, connection));
        auto token = run(sftp::sftp_open(store, ssh, sftp, id));
        if (!token.ok()) throw std::runtime_error(token.error());
    }

    double upload(const fs::path& local, const fs::path& remote) {
        auto started = Clock::now();
        auto id_or = run(sftp::sftp_upload_within(store, bridge::AppHandle(sink), sftp, id, local.string(),
                                                  remote.string(), no_limit));
        double s = seconds_since(started);
        if (!id_or.ok()) throw std::runtime_error("upload: " + id_or.error());
        return s;
    }

    // 50 listings of folder while a transfer (started as a pool task) runs; milliseconds each.
    template <typename T>
    std::vector<double> list_while(std::future<T>& transfer, const std::string& folder) {
        std::vector<double> ms;
        for (int i = 0; i < 50; ++i) {
            auto started = Clock::now();
            auto listed = run(sftp::sftp_list_dir(store, sftp, id, folder));
            ms.push_back(seconds_since(started) * 1000);
            if (!listed.ok()) throw std::runtime_error("list: " + listed.error());
        }
        if (transfer.wait_for(0s) == std::future_status::ready) std::printf("  (the transfer ended before the 50th listing)\n");
        return ms;
    }
};

// A tmpfs mounted over a folder for the run, unmounted afterwards.
class Tmpfs {
public:
    Tmpfs(const fs::path& dir, std::uint64_t bytes) : dir_(dir) {
        std::string cmd = "mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot mount a tmpfs on " + dir.string());
    }
    ~Tmpfs() {
        std::string cmd = "umount '" + dir_.string() + "'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not unmount %s\n", dir_.c_str());
        std::error_code ec;
        fs::remove(dir_, ec);
    }

private:
    fs::path dir_;
};

void make_random_file(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(11);
    std::string block(8 * mib, '\0');
    for (std::uint64_t done = 0; done < bytes; done += block.size()) {
        for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
            auto v = gen();
            std::memcpy(&block[i], &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
    }
}

void same_or_throw(const fs::path& a, const fs::path& b) {
    std::string cmd = "cmp -s '" + a.string() + "' '" + b.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("differs: " + b.string());
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

struct Figures {
    std::vector<double> our_put, their_put;
};

// Alternating rounds of our upload and OpenSSH's put of `source`, through `port`.
Figures upload_rounds(const test::Sshd& sshd, Tab& tab, std::uint16_t port, const fs::path& dir,
                      const fs::path& source, int rounds) {
    std::ofstream(dir / "put.batch") << "put " << source.string() << " " << (dir / "their-put").string() << "\n";
    std::ofstream(dir / "pwd.batch") << "pwd\n";
    Figures f;
    for (int r = 0; r < rounds; ++r) {
        f.our_put.push_back(tab.upload(source, dir / "our-put"));
        same_or_throw(source, dir / "our-put");
        fs::remove(dir / "our-put");
        double base = openssh_batch(sshd, dir / "pwd.batch", port);
        f.their_put.push_back(std::max(openssh_batch(sshd, dir / "put.batch", port) - base, 1e-6));
        same_or_throw(source, dir / "their-put");
        fs::remove(dir / "their-put");
    }
    return f;
}

void print_line(const char* what, std::uint64_t size_mib, const std::vector<double>& ours,
                const std::vector<double>& theirs) {
    auto rate = [&](double s) { return static_cast<double>(size_mib) / s; };
    std::printf("  %-9s ours %7.1f MiB/s   OpenSSH sftp %7.1f MiB/s   ratio ours/OpenSSH %.2f\n", what,
                rate(median(ours)), rate(median(theirs)), median(theirs) / median(ours));
}

}  // namespace

int run_bench(int argc, char** argv) {
    const std::uint64_t loop_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t delayed_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string cipher = argc > 4 ? argv[4] : "chacha20-poly1305@openssh.com";
    test::Sshd sshd({"Ciphers=" + cipher});

    // In memory as /dev/shm would be, but outside /dev, where no transfer may read or write.
    char templ[] = "/tmp/tarnowick-transfer-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    // The sources, and one copy at a time (each is removed before the next transfer).
    Tmpfs memory(dir, (loop_mib * 3 + delayed_mib) * mib + 64 * mib);
    ::chmod(dir.c_str(), 0777);
    const fs::path source = dir / "source", small_source = dir / "small-source";
    make_random_file(source, loop_mib * mib);
    make_random_file(small_source, delayed_mib * mib);
    fs::create_directories(dir / "small-folder");
    for (int i = 0; i < 20; ++i) std::ofstream(dir / "small-folder" / ("f" + std::to_string(i))) << i;

    std::printf("cipher %s, %d rounds (medians; shared machine, expect noise)\n", cipher.c_str(), rounds);
    {
        Tab tab(sshd, sshd.port(), "bench-loopback");
        auto f = upload_rounds(sshd, tab, sshd.port(), dir, source, rounds);
        std::printf("loopback, %llu MiB:\n", static_cast<unsigned long long>(loop_mib));
        print_line("upload:", loop_mib, f.our_put, f.their_put);
        std::printf("  progress events: %llu in %d uploads\n",
                    static_cast<unsigned long long>(tab.sink->count.load()), rounds);


        auto running = test::start_on_pool(sftp::sftp_upload_within(tab.store, bridge::AppHandle(), tab.sftp, tab.id,
                                                                     source.string(), (dir / "our-put").string(), no_limit));
        std::this_thread::sleep_for(200ms);
        auto ms = tab.list_while(running, (dir / "small-folder").string());
        auto uploaded = running.get();
        if (!uploaded.ok()) throw std::runtime_error(uploaded.error());
        std::printf("  sftp_list_dir of 20 entries during a %llu MiB upload: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                    static_cast<unsigned long long>(loop_mib), percentile(ms, 0.5), percentile(ms, 0.95),
                    percentile(ms, 1.0));
    }
    {
        DelayRelay relay(sshd.port(), 25ms);
        Tab tab(sshd, relay.port(), "bench-delayed");
        auto f = upload_rounds(sshd, tab, relay.port(), dir, small_source, rounds);
        std::printf("25 ms added each way (50 ms round trip), %llu MiB:\n", static_cast<unsigned long long>(delayed_mib));
        print_line("upload:", delayed_mib, f.our_put, f.their_put);
    }
    return 0;
}

int main(int argc, char** argv) {
    // A peer that hangs up ends that transfer, not the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp_transfer_bench: %s\n", e.what());
        return 1;
    }
}

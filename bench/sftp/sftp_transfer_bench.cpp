// Whole transfers through the commands' own code against OpenSSH's `sftp` put and get of
// the same file from the same sshd, with one cipher that both sides must use, in
// alternating rounds of one run:
// - 1 GiB each way on loopback (files in memory, on a tmpfs of the run's own);
// - the same at 25 ms added each way by our delay relay on 127.0.0.1 (smaller by default:
//   at a 50 ms round trip a GiB takes minutes);
// - sftp_list_dir of a small folder, 50 times, while a 1 GiB download runs (p50/p95);
// - a folder of 10,000 small files: sftp_download's ZIP against `sftp -r get`, each in a
//   process of its own, time and peak RSS (for OpenSSH, sftp and the ssh it runs).
// Uploads run sftp_upload's body and folders the sftp_download command; the big download
// runs sftp_download::download over the SFTP Remote, as the command's worker does, since
// both commands stop at 500 MiB per file. OpenSSH's time is its batch minus a batch with
// only `pwd` (process start, key exchange, authentication). Prints medians in MiB/s and
// the ratios (above 1.0: ours is faster). Needs root (the sshd fixture, the tmpfs).
//
// Usage: sftp_transfer_bench [loopback MiB] [delayed MiB] [rounds] [cipher]
#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "sftp_download/sftp_download.hpp"
#include "ssh/ssh.hpp"

#include "bench_support.hpp"
#include "delay_relay.hpp"

#include "../../tests/fixtures/sshd.hpp"
#include "../../tests/fixtures/login.hpp"
#include "../../tests/fixtures/store_tasks.hpp"
#include "../../tests/fixtures/tab_connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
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
// How the folder child learns the test user's password: not on its command line.
constexpr const char* password_variable = "TARNOWICK_BENCH_PASSWORD";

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

    Tab(const std::string& user, const std::string& password, std::uint16_t port, std::string tab_id)
        : id(std::move(tab_id)) {
        run(test::unlock_store(store, 5));
        auto connected = run(test::password_login(port, user, password));
        if (!connected.ok()) throw std::runtime_error(connected.error());
        run(test::register_tab(ssh, sftp, id, connected.value()));
        auto token = run(sftp::sftp_open(store, ssh, sftp, id));
        if (!token.ok()) throw std::runtime_error(token.error());
    }

    double upload(const fs::path& local, const fs::path& remote) {
        auto started = Clock::now();
        auto done = run(sftp::sftp_upload_within(store, bridge::AppHandle(sink), sftp, id, local.string(),
                                                 remote.string(), no_limit));
        double s = seconds_since(started);
        if (!done.ok()) throw std::runtime_error("upload: " + done.error());
        return s;
    }

    // On the calling thread, which must not be one of the command pool's.
    double download(const fs::path& remote, const fs::path& local) {
        auto client = run(sftp::session_for(sftp->registry, id));
        if (!client.ok()) throw std::runtime_error(client.error());
        sftp_download::SftpRemote remote_side(client.value());
        std::atomic<bool> cancel{false};
        auto started = Clock::now();
        auto done = sftp_download::download(remote_side, remote.string(), local.string(), cancel, no_limit,
                                            [](std::string_view, std::uint64_t, std::uint64_t,
                                               const std::vector<std::string>&) {});
        double s = seconds_since(started);
        if (!done.ok()) throw std::runtime_error("download: " + done.error());
        return s;
    }

    // 50 listings of folder while a transfer runs; milliseconds each.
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

// A tmpfs mounted over a folder for the run, unmounted afterwards: in memory like
// /dev/shm, but outside /dev, where no transfer may read or write.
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

void make_random_file(const fs::path& path, std::uint64_t bytes, unsigned seed = 11) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 gen(seed);
    std::string block(std::min<std::uint64_t>(8 * mib, std::max<std::uint64_t>(bytes, 8)), '\0');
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
    std::vector<double> our_put, their_put, our_get, their_get;
};

// Alternating rounds of both directions for ours and OpenSSH's, through `port`. Every copy
// is compared with the source and removed before the next transfer.
Figures transfer_rounds(const test::Sshd& sshd, Tab& tab, std::uint16_t port, const fs::path& dir,
                        const fs::path& source, int rounds) {
    std::ofstream(dir / "put.batch") << "put " << source.string() << " " << (dir / "copy").string() << "\n";
    std::ofstream(dir / "get.batch") << "get " << source.string() << " " << (dir / "copy").string() << "\n";
    std::ofstream(dir / "pwd.batch") << "pwd\n";
    auto checked = [&](double seconds) {
        same_or_throw(source, dir / "copy");
        fs::remove(dir / "copy");
        return seconds;
    };
    auto openssh = [&](const char* batch) {
        double base = openssh_batch(sshd, dir / "pwd.batch", port);
        return std::max(openssh_batch(sshd, dir / batch, port) - base, 1e-6);
    };
    Figures f;
    for (int r = 0; r < rounds; ++r) {
        f.our_put.push_back(checked(tab.upload(source, dir / "copy")));
        f.their_put.push_back(checked(openssh("put.batch")));
        f.our_get.push_back(checked(tab.download(source, dir / "copy")));
        f.their_get.push_back(checked(openssh("get.batch")));
    }
    return f;
}

void print_line(const char* what, std::uint64_t size_mib, const std::vector<double>& ours,
                const std::vector<double>& theirs) {
    auto rate = [&](double s) { return static_cast<double>(size_mib) / s; };
    std::printf("  %-9s ours %7.1f MiB/s   OpenSSH sftp %7.1f MiB/s   ratio ours/OpenSSH %.2f\n", what,
                rate(median(ours)), rate(median(theirs)), median(theirs) / median(ours));
}

void print_figures(const Figures& f, std::uint64_t size_mib) {
    print_line("upload:", size_mib, f.our_put, f.their_put);
    print_line("download:", size_mib, f.our_get, f.their_get);
}

// A child process's wall time and peak resident set.
struct ChildRun {
    double seconds = 0;
    long peak_rss_kib = 0;
};

// VmHWM of a process, 0 when it is gone.
long high_water_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The high-water marks of the child and its own children (OpenSSH's sftp runs ssh), once
// the child runs its own program: the rusage of wait4 is no use here, as a forked child's
// mark starts at the parent's size. 0 before the exec.
long tree_high_water_kib(pid_t pid, const std::string& marker) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(marker) == std::string::npos) return 0;
    long sum = high_water_kib(pid);
    for (auto [child, parent] : test::sshd_detail::process_parents()) {
        if (parent == pid) sum += high_water_kib(child);
    }
    return sum;
}

// Runs args[0] with args; `marker` is a word of its command line that the parent's lacks.
ChildRun run_child(const std::vector<std::string>& args, const std::string& marker) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto started = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ChildRun out;
    int status = 0;
    for (;;) {
        out.peak_rss_kib = std::max(out.peak_rss_kib, tree_high_water_kib(pid, marker));
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0) throw std::runtime_error("waitpid failed");
        std::this_thread::sleep_for(5ms);
    }
    out.seconds = seconds_since(started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("child failed (status " + std::to_string(status) + "): " + args.front() + " " +
                                 args.at(1));
    return out;
}

// The folder child: one sftp_download of a folder through the command, as the window's
// call would run it.
int folder_child(std::uint16_t port, const std::string& user, const std::string& remote, const std::string& local) {
    const char* password = std::getenv(password_variable);
    if (!password) throw std::runtime_error("no password");
    Tab tab(user, password, port, "bench-folder");
    auto done = run(sftp_download::sftp_download(tab.store, bridge::AppHandle(tab.sink), tab.sftp, tab.id, remote, local));
    if (!done.ok()) throw std::runtime_error("folder download: " + done.error());
    // Measured; the process goes without tearing down the session under its running tasks.
    std::fflush(nullptr);
    ::_exit(0);
}

int run_bench(int argc, char** argv) {
    const std::uint64_t loop_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::uint64_t delayed_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const std::string cipher = argc > 4 ? argv[4] : "chacha20-poly1305@openssh.com";
    test::Sshd sshd({"Ciphers=" + cipher});

    char templ[] = "/tmp/tarnowick-transfer-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(templ);
    // The sources, one copy at a time, and the small files with their copies.
    Tmpfs memory(dir, (loop_mib * 2 + delayed_mib * 2 + 256) * mib);
    ::chmod(dir.c_str(), 0777);
    const fs::path source = dir / "source", small_source = dir / "small-source";
    make_random_file(source, loop_mib * mib);
    make_random_file(small_source, delayed_mib * mib);
    fs::create_directories(dir / "small-folder");
    for (int i = 0; i < 20; ++i) std::ofstream(dir / "small-folder" / ("f" + std::to_string(i))) << i;

    std::printf("cipher %s, %d rounds (medians; shared machine, expect noise)\n", cipher.c_str(), rounds);
    {
        Tab tab(sshd.user(), sshd.password(), sshd.port(), "bench-loopback");
        auto f = transfer_rounds(sshd, tab, sshd.port(), dir, source, rounds);
        std::printf("loopback, %llu MiB:\n", static_cast<unsigned long long>(loop_mib));
        print_figures(f, loop_mib);
        std::printf("  upload progress events: %llu in %d uploads\n",
                    static_cast<unsigned long long>(tab.sink->count.load()), rounds);

        auto running = std::async(std::launch::async, [&] { return tab.download(source, dir / "copy"); });
        std::this_thread::sleep_for(200ms);
        auto ms = tab.list_while(running, (dir / "small-folder").string());
        running.get();
        fs::remove(dir / "copy");
        std::printf("  sftp_list_dir of 20 entries during a %llu MiB download: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
                    static_cast<unsigned long long>(loop_mib), percentile(ms, 0.5), percentile(ms, 0.95),
                    percentile(ms, 1.0));
    }
    {
        DelayRelay relay(sshd.port(), 25ms);
        Tab tab(sshd.user(), sshd.password(), relay.port(), "bench-delayed");
        auto f = transfer_rounds(sshd, tab, relay.port(), dir, small_source, std::min(rounds, 2));
        std::printf("25 ms added each way (50 ms round trip), %llu MiB:\n", static_cast<unsigned long long>(delayed_mib));
        print_figures(f, delayed_mib);
    }
    fs::remove(source);
    fs::remove(small_source);
    {
        const fs::path many = dir / "many";
        fs::create_directories(many);
        for (int i = 0; i < 10000; ++i) make_random_file(many / ("f" + std::to_string(i)), 512 + i % 3584, i);
        ::setenv(password_variable, sshd.password().c_str(), 1);
        auto ours = run_child({"/proc/self/exe", "--folder-child", std::to_string(sshd.port()), sshd.user(),
                               many.string(), (dir / "many.zip").string()},
                              "--folder-child");
        std::ofstream(dir / "get-r.batch") << "get -r " << many.string() << " " << (dir / "many-copy").string() << "\n";
        auto theirs = run_child({"sftp", "-q", "-b", (dir / "get-r.batch").string(), "-i",
                                 sshd.client_key("ed25519").string(), "-o", "StrictHostKeyChecking=no", "-o",
                                 "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-P",
                                 std::to_string(sshd.port()), sshd.user() + "@127.0.0.1"},
                                "get-r.batch");
        std::printf("folder of 10,000 files (%.1f MiB), whole processes:\n",
                    static_cast<double>(10000 * (512 + 3583 / 2)) / static_cast<double>(mib));
        std::printf("  ours (ZIP)          %6.2f s, peak RSS %6.1f MiB\n", ours.seconds, ours.peak_rss_kib / 1024.0);
        std::printf("  OpenSSH sftp -r get %6.2f s, peak RSS %6.1f MiB   ratio ours/OpenSSH %.2f\n", theirs.seconds,
                    theirs.peak_rss_kib / 1024.0, theirs.seconds / ours.seconds);
        std::string check = "unzip -tq '" + (dir / "many.zip").string() + "' >/dev/null";
        if (std::system(check.c_str()) != 0) throw std::runtime_error("the archive does not test clean");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that hangs up ends that transfer, not the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        if (argc == 6 && std::string(argv[1]) == "--folder-child")
            return folder_child(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], argv[5]);
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp_transfer_bench: %s\n", e.what());
        return 1;
    }
}

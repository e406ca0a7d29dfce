// Session import at scale: a 10,000-session file of each format through import_preview
// (read, decode, parse, duplicate test against 10,000 stored sessions) and import_execute
// (every candidate), each in a child process so its peak RSS is its own. Then 2,000
// sessions imported at once (one write of data.json) against the same sessions saved one
// by one with save_session, the per-item way. Last, the program's own export file: 2,000
// sessions with 2,000 passwords exported and imported into a fresh store (one key
// derivation each way, one save), beside one bare key derivation and the independent
// reader of tests/fixtures (python3-argon2 and python3-cryptography) opening the same
// file.
//
// usage: import_bench [sessions per file, default 10000]
#include "crypto/crypto.hpp"
#include "import/import.hpp"
#include "../tests/fixtures/pool_task.hpp"

#include <fmt/core.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tarnowick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Real files, counting renames over each name (one per completed write).
class CountingFiles final : public session_store::FileOps {
public:
    // The operations pass straight to the real ones, so the timings include true disk work. Only
    // rename does anything more.
    std::error_code read_file(const fs::path& p, std::string& out) override { return real_->read_file(p, out); }
    std::error_code create_exclusive(const fs::path& p, int& fd) override { return real_->create_exclusive(p, fd); }
    std::error_code write_all(int fd, std::string_view d) override { return real_->write_all(fd, d); }
    std::error_code sync(int fd) override { return real_->sync(fd); }
    void close(int fd) override { real_->close(fd); }
    std::error_code rename(const fs::path& a, const fs::path& b) override {
        // Only the target's last path component is compared, so the count works under any home
        // directory, and renames onto other names go uncounted.
        if (b.filename() == "data.json") ++data_writes;
        return real_->rename(a, b);
    }
    std::error_code remove(const fs::path& p) override { return real_->remove(p); }
    std::error_code sync_dir(const fs::path& d) override { return real_->sync_dir(d); }
    // Atomic because a store task started on the pool may rename on another thread than the one
    // that prints the count.
    std::atomic<int> data_writes{0};

private:
    std::shared_ptr<FileOps> real_ = session_store::real_file_ops();
};

// One index gives one host in the generated files and in the stored sessions alike, which lets
// run_format plant duplicates: host_of(4) is host-4.example.com on both sides.
std::string host_of(std::size_t i) { return fmt::format("host-{}.example.com", i); }

// Builds the whole file as text in memory. Each format carries the same sessions (host_of(i), port
// 22, user deploy, key file k{i}). The MobaXterm and SecureCRT texts also group them by the
// hundred into folders, while the other two stay flat.
std::string generate(import::ImportFormat format, std::size_t n) {
    std::string out;
    switch (format) {
        case import::ImportFormat::MobaXterm:
            out = "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\n";
            for (std::size_t i = 0; i < n; ++i) {
                // A new folder section opens before sessions 0, 100, 200 and so on. Its number is
                // one above the team's: i = 200 gives [Bookmarks_3] holding Team 2\Servers.
                if (i % 100 == 0) out += fmt::format("[Bookmarks_{}]\r\nSubRep=Team {}\\Servers\r\nImgNum=41\r\n", i / 100 + 1, i / 100);
                // fmt treats only braces as special, so the percent signs stay in the text as they
                // are. The three arguments fill the session name, the host and the key number.
                out += fmt::format("server {}= #109#0%{}%22%deploy%%-1%-1%%%22%%0%0%0%C:\\Keys\\k{}.ppk%%-1%0%0#MobaFont%10%0%0%-1%15%236,236,236%30,30,30%180,180,192%0%-1%0%%xterm%-1%0%_Std_Colors_0_%80%24%0%1%-1%<none>%%0%0%-1#0# #-1\r\n",
                                   i, host_of(i), i);
            }
            break;
        case import::ImportFormat::SecureCRT:
            out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VanDyke version=\"3.0\">\n<key name=\"Sessions\">\n";
            for (std::size_t i = 0; i < n; ++i) {
                // Closes the previous team's key before opening the next one. At i = 0 no team is
                // open yet, so the prefix is empty.
                if (i % 100 == 0) out += fmt::format("{}<key name=\"Team {}\">\n", i ? "</key>\n" : "", i / 100);
                out += fmt::format(
                    "<key name=\"server {}\">\n<string name=\"Hostname\">{}</string>\n<string name=\"Username\">deploy"
                    "</string>\n<string name=\"Protocol Name\">SSH2</string>\n<dword name=\"[SSH2] Port\">22</dword>\n"
                    "<string name=\"Identity Filename V2\">C:\\Keys\\k{}.ppk</string>\n<dword name=\"Is Session\">1"
                    "</dword>\n<string name=\"Emulation\">Xterm</string>\n</key>\n",
                    i, host_of(i), i);
            }
            // The first closing key ends the last team, which the loop leaves open, and the second
            // ends Sessions. This balance needs n of at least 1.
            out += "</key>\n</key>\n</VanDyke>\n";
            break;
        case import::ImportFormat::SshConfig:
            // The alias has no space (server7, where the other formats say "server 7"), because a
            // Host line in ssh_config separates its patterns by spaces.
            for (std::size_t i = 0; i < n; ++i)
                out += fmt::format("Host server{}\n  HostName {}\n  User deploy\n  Port 22\n  IdentityFile ~/.ssh/k{}\n\n", i,
                                   host_of(i), i);
            break;
        case import::ImportFormat::CSV:
            out = "name,host,port,username,auth_type,key_path\n";
            for (std::size_t i = 0; i < n; ++i)
                out += fmt::format("server {},{},22,deploy,key,~/.ssh/k{}\n", i, host_of(i), i);
            break;
    }
    return out;
}

// The four names must differ: main also uses them as the home directory of each run and as the
// label of a failed one.
const char* file_name(import::ImportFormat format) {
    switch (format) {
        case import::ImportFormat::MobaXterm: return "sessions.mxtsessions";
        case import::ImportFormat::SecureCRT: return "sessions.xml";
        case import::ImportFormat::SshConfig: return "config";
        case import::ImportFormat::CSV: return "sessions.csv";
    }
    // Reached only for a format that the switch does not list.
    return "";
}

// Makes a store under home/.tarnowick that does its file work through files. A caller that wants
// the write count keeps its own pointer to files and reads it later. The key is set here, and
// run_native_export relies on that when it dereferences encryption_key.
session_store::StoreHandle open_store(const fs::path& home, std::shared_ptr<CountingFiles> files) {
    session_store::Seams seams;
    seams.files = std::move(files);
    auto store = std::make_shared<runtime::Locked<session_store::SessionStore>>(home / ".tarnowick", std::move(seams));
    // The store was made a moment ago and no other thread has its handle, so the lock is free and
    // the guard is dereferenced without a test.
    auto guard = store->try_lock();
    std::array<std::uint8_t, 32> key{};
    // A fixed 32-byte key needs no derivation from a password, so opening a store adds none to a
    // child's cost.
    key.fill(1);
    (*guard)->set_encryption_key(crypto::VaultKey(key));
    (*guard)->touch_activity();
    return store;
}

// Starts the task on the pool and blocks the caller until the result is there, so a clock read
// before and after spans the whole task. Call it from the child's main thread: on a pool thread it
// would hold that worker while waiting for the pool.
template <typename T>
T wait(runtime::Task<T> task) {
    return test::start_on_pool(std::move(task)).get();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the whole process (every pool thread), so a busy machine's waits do
// not count.
double cpu_ms() {
    // The sum over all threads can exceed the wall time when several of them work at once.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // Both parts become milliseconds: 2 s and 500,000 ns give 2000.5.
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Child: one format, previewed against `stored` existing sessions (every other candidate
// a duplicate), then all its candidates imported.
int run_format(const fs::path& home, import::ImportFormat format, std::size_t n) {
    const fs::path file = home / "in" / file_name(format);
    fs::create_directories(file.parent_path());
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the preview opens it.
    std::ofstream(file, std::ios::binary) << generate(format, n);
    auto files = std::make_shared<CountingFiles>();
    auto store = open_store(home, files);
    {
        // Held in a block of its own, so the lock is free again before the tasks below use the
        // store.
        auto guard = store->try_lock();
        // Every second host is stored: n = 10,000 gives 5,000 sessions with hosts 0, 2, 4 and so
        // on. They go straight into memory, not through save_session. Host, port and user agree
        // with the file's, while the name does not.
        for (std::size_t i = 0; i < n; i += 2)
            (*guard)->app_data.sessions.push_back(models::Session{fmt::format("s{}", i), "stored", host_of(i), 22, "deploy",
                                                                  models::AuthMethod::password(), std::nullopt, 0});
    }
    auto start = Clock::now();
    double cpu_start = cpu_ms();
    auto preview = wait(import::import_preview(store, file.string(), std::nullopt));
    const double preview_ms = ms_since(start);
    const double preview_cpu = cpu_ms() - cpu_start;
    if (!preview.ok()) {
        fmt::print(stderr, "preview failed: {}\n", preview.error());
        return 1;
    }
    std::size_t duplicates = 0;
    // Adding the bool counts 1 for each duplicate. Duplicates are selected too, so the import gets
    // all the candidates and not just the new half.
    for (auto& c : preview.value().candidates) {
        duplicates += c.is_duplicate;
        c.selected = true;
    }
    // Asked between the two timed stretches, so it counts in neither.
    const std::size_t size = fs::file_size(file);
    start = Clock::now();
    cpu_start = cpu_ms();
    // The candidates are moved away here, which is why the summary takes their number from result.
    // The warnings stay in preview and can still be read below.
    auto result = wait(import::import_execute(store, import::ImportRequest{std::move(preview.value().candidates)}));
    const double execute_ms = ms_since(start);
    const double execute_cpu = cpu_ms() - cpu_start;
    // A result can be ok and still list errors. Either case fails the child, so a printed summary
    // stands for an import without errors.
    if (!result.ok() || !result.value().errors.empty()) {
        fmt::print(stderr, "import failed\n");
        return 1;
    }
    fmt::print("{:<10} {:>5.2f} MiB  preview {:>6.1f} ms (cpu {:>6.1f} ms; {} candidates, {} duplicates, {} warnings)  "
               "execute {:>6.1f} ms (cpu {:>6.1f} ms; {} imported, {} folders, data.json written {}x)",
               std::string(import::format_name(format)), size / 1048576.0, preview_ms, preview_cpu,
               result.value().imported + 0, duplicates, preview.value().warnings.size(), execute_ms, execute_cpu,
               result.value().imported, result.value().folders_created, files->data_writes.load());
    return 0;
}

// Child: n sessions imported at once, against the same n saved one by one.
int run_batch_versus_per_item(const fs::path& home, std::size_t n) {
    std::vector<import::ImportCandidate> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        import::ImportCandidate c;
        c.name = fmt::format("server {}", i);
        c.host = host_of(i);
        c.username = "deploy";
        // A hundred sessions share a folder: n = 2000 gives Team 0 to Team 19.
        c.folder_path = {fmt::format("Team {}", i / 100)};
        c.source_format = "CSV";
        candidates.push_back(std::move(c));
    }
    auto files = std::make_shared<CountingFiles>();
    auto store = open_store(home / "batch", files);
    auto start = Clock::now();
    auto result = wait(import::import_execute(store, import::ImportRequest{candidates}));
    const double batch_ms = ms_since(start);
    if (!result.ok() || result.value().imported != n) return 1;
    const int batch_writes = files->data_writes.load();

    auto per_item_files = std::make_shared<CountingFiles>();
    auto per_item = open_store(home / "per-item", per_item_files);
    start = Clock::now();
    // The lambda captures nothing on purpose. Captures of a coroutine lambda live in the closure
    // object, whereas parameters are copied into the coroutine's own frame and last as long as it
    // does.
    auto saved = wait([](session_store::StoreHandle s, std::size_t count) -> runtime::Task<Result<void>> {
        // One guard is held over the whole loop, so the lock is taken once and the time per item
        // is that of save_session.
        auto guard = co_await s->lock();
        for (std::size_t i = 0; i < count; ++i) {
            models::Session session{crypto::uuid_v4(), fmt::format("server {}", i), host_of(i), 22, "deploy",
                                    models::AuthMethod::password(), std::nullopt, 0};
            TARNOWICK_CO_CHECK(co_await guard->save_session(std::move(session), std::nullopt));
        }
        co_return Result<void>{};
    }(per_item, n));
    const double per_item_ms = ms_since(start);
    if (!saved.ok()) return 1;
    // The ratio is per-item time over batch time: 4000 ms against 200 ms prints 20x.
    fmt::print("{} sessions: import_execute {:.1f} ms, data.json written {}x; per-item save_session {:.1f} ms, "
               "data.json written {}x; ratio {:.0f}x",
               n, batch_ms, batch_writes, per_item_ms, per_item_files->data_writes.load(), per_item_ms / batch_ms);
    return 0;
}

// Shared by the export, the import, the bare derivation and the python3 reader. The file opens
// only if both readers use the password it was exported with.
constexpr const char* export_password = "export password";

// Child: n sessions with a password each, exported into file.
int run_native_export(const fs::path& home, const fs::path& file, std::size_t n) {
    auto store = open_store(home, std::make_shared<CountingFiles>());
    {
        auto guard = store->try_lock();
        auto& s = **guard;
        for (std::size_t i = 0; i < n; ++i) {
            std::string id = crypto::uuid_v4();
            // The id ties the password to its session and is used here first, because the next
            // statement moves it away. The password is encrypted with the store's key;
            // export_password comes in only at the export.
            s.passwords[id] = crypto::encrypt_with_key(fmt::format("password {}", i), *s.encryption_key).value();
            s.app_data.sessions.push_back(models::Session{std::move(id), fmt::format("server {}", i), host_of(i), 22,
                                                          "deploy", models::AuthMethod::password(), std::nullopt, 0});
        }
    }
    // The clocks start after the store is filled, so encrypting the n passwords for it is not part
    // of the figure.
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    auto text = wait(import::export_native_cmd(store, crypto::SecretString(export_password), std::nullopt, std::nullopt));
    const double elapsed = ms_since(start);
    const double cpu = cpu_ms() - cpu_start;
    if (!text.ok()) {
        fmt::print(stderr, "export failed: {}\n", text.error());
        return 1;
    }
    // The import child and the python3 reader open this file later, so the export has to run
    // before them.
    std::ofstream(file, std::ios::binary) << text.value();
    fmt::print("native export: {} sessions, {} passwords: {:.1f} ms (cpu {:.1f} ms), {:.2f} MiB of text", n, n, elapsed,
               cpu, text.value().size() / 1048576.0);
    return 0;
}

// Child: file imported into a fresh store.
int run_native_import(const fs::path& home, const fs::path& file, std::size_t n) {
    std::ifstream in(file, std::ios::binary);
    // Read in full before the clocks start, so the figure leaves out reading the file. The extra
    // parentheses around the first argument keep the line from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto files = std::make_shared<CountingFiles>();
    auto store = open_store(home, files);
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    auto counts = wait(import::import_native_cmd(store, std::move(text), crypto::SecretString(export_password)));
    const double elapsed = ms_since(start);
    const double cpu = cpu_ms() - cpu_start;
    // The store starts empty, so all n sessions must be new. A smaller count fails the child even
    // when the command itself reports success.
    if (!counts.ok() || counts.value().sessions_added != n) {
        fmt::print(stderr, "import failed: {}\n", counts.ok() ? "not every session added" : counts.error());
        return 1;
    }
    fmt::print("native import: {} sessions, {} passwords: {:.1f} ms (cpu {:.1f} ms), data.json written {}x", n,
               store->try_lock().value()->passwords.size(), elapsed, cpu, files->data_writes.load());
    return 0;
}

// Child: the key derivation alone, the floor of both.
int run_key_derivation() {
    const auto start = Clock::now();
    // The parentheses make a salt of 32 bytes, each 1; braces would make a vector of the two bytes
    // 32 and 1.
    auto key = wait(crypto::derive_key_async(crypto::SecretString(export_password), std::vector<std::uint8_t>(32, 1)));
    if (!key.ok()) return 1;
    fmt::print("one key derivation: {:.1f} ms", ms_since(start));
    return 0;
}

// Runs body in a forked copy of the process and waits for it, so the children run one after
// another. fork copies only the calling thread, so tasks must be started inside body: a pool
// already running in the parent would have no threads in the child. A body prints its line without
// a newline, and the parent ends it with the peak RSS.
template <typename F>
void in_child(const char* label, F body) {
    // Text still in the buffer at the fork would exist in both processes and be printed twice.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int rc = body();
        // _Exit does not flush stdio, so without this the child's line could be lost.
        std::fflush(stdout);
        std::_Exit(rc);
    }
    int status = 0;
    // On Linux ru_maxrss counts KiB, so 51200 prints as 50.0 MiB. wait4 reports it for this one
    // child, while getrusage would give the largest of all the children waited for so far.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fmt::print("{}: FAILED\n", label);
    else
        fmt::print("  peak RSS {:.1f} MiB\n", usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    // Only the four format runs take this number; the batch and native stages stay at 2,000.
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    // mkdtemp writes the chosen name over the six X's in place, so it needs a modifiable string.
    std::string templ = (fs::temp_directory_path() / "import-bench-XXXXXX").string();
    const fs::path home = ::mkdtemp(templ.data());
    ::setenv("HOME", home.c_str(), 1);
    for (auto format : {import::ImportFormat::MobaXterm, import::ImportFormat::SecureCRT,
                        import::ImportFormat::SshConfig, import::ImportFormat::CSV})
        in_child(file_name(format), [&] { return run_format(home / file_name(format), format, n); });
    in_child("batch", [&] { return run_batch_versus_per_item(home / "compare", 2000); });

    constexpr std::size_t native_sessions = 2000;
    const fs::path file = home / "sessions.tarnowick";
    in_child("key derivation", [] { return run_key_derivation(); });
    // Taken in the parent, so fork, setup and exit count as well. The python3 reader can be timed
    // only this way, which makes the figures comparable.
    auto start = Clock::now();
    in_child("native export", [&] { return run_native_export(home / "export", file, native_sessions); });
    const double export_ms = ms_since(start);
    start = Clock::now();
    in_child("native import", [&] { return run_native_import(home / "import", file, native_sessions); });
    const double import_ms = ms_since(start);
    start = Clock::now();
    // Printed by the parent because the child's stdout goes to /dev/null. in_child flushes it
    // before the fork and later adds the peak RSS to the same line.
    fmt::print("python3 reader, every password decrypted:");
    in_child("python3 reader", [&] {
        const std::string script = TARNOWICK_SOURCE_DIR "/tests/fixtures/native_export_file.py";
        ::freopen("/dev/null", "w", stdout);
        ::execl("/usr/bin/python3", "python3", script.c_str(), "read", file.c_str(), export_password, nullptr);
        // execl returns only on failure, and this code then makes in_child print FAILED.
        return 127;
    });
    const double python_ms = ms_since(start);
    fmt::print("whole children, fork to exit: export {:.0f} ms, import {:.0f} ms, python3 reader {:.0f} ms; "
               "import / python3 {:.2f}\n",
               export_ms, import_ms, python_ms, import_ms / python_ms);
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup does not end the run
    // with an exception.
    fs::remove_all(home, ec);
    return 0;
}

// The terminal back end against OpenSSH's ssh client, same sshd on loopback, in one run:
//  - output throughput of `head -c SIZE /dev/urandom | base64` in the tab's PTY shell,
//    counted as it arrives in ssh-data events (connect_ssh, the I/O task, base64 per chunk,
//    AppHandle::emit), against `ssh -tt` with the same command and output to /dev/null;
//    peak RSS, CPU and context switches of this process and of the ssh client; the same
//    through the I/O task on an exec channel without a PTY against plain `ssh` (where the
//    PTY is the limit, this shows what each client can carry);
//  - keystroke echo round trip (ssh_write of one byte until its echo arrives as ssh-data),
//    idle, while a second channel of the same connection streams `cat /dev/zero`, and while
//    the tab's monitor strip polls (monitor_collect back to back, each holding the tab's
//    connection handle: harder than the strip's one poll per 3 s); OpenSSH is driven the
//    same way through pipes (one ControlMaster connection carries both channels in the
//    loaded cases, the metrics script run in a loop on it);
//  - ours with TCP no-delay on and off.
// Needs root (the sshd fixture) and /usr/bin/ssh. Run by hand:
//   ssh_terminal_bench [--size 512M] [--runs 3] [--samples 2000] [--only tput|echo]
// --only ours-pty | ours-raw | echo-ours runs just our rows of one kind (for a profiler);
// --load-pace N reads the second channel of our loaded echo rows at N MB/s at most.
// --peer-port P: only our PTY rate, against the test user's sshd on that port (its password
// in TARNOWICK_BENCH_SSH_PASSWORD), one JSON line per run.
#include "bridge/bridge.hpp"
#include "crypto/base64.hpp"
#include "monitor/monitor.hpp"
#include "runtime/notify.hpp"
#include "session_store/session_store.hpp"
#include "ssh/io_task.hpp"
#include "ssh/ssh.hpp"

#include "../../tests/fixtures/pool_task.hpp"
#include "../../tests/fixtures/login.hpp"
#include "../../tests/fixtures/sshd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tarnowick;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename T>
T run(runtime::Task<T> task) {
    auto future = test::start_on_pool(std::move(task));
    if (future.wait_for(600s) != std::future_status::ready) throw Failure("a task did not finish in 600 s");
    return future.get();
}

[[noreturn]] void fatal(const std::string& text) {
    std::fprintf(stderr, "bench failed: %s\n", text.c_str());
    std::abort();
}

void run(runtime::Task<void> task) {
    run([](runtime::Task<void> t) -> runtime::Task<int> {
        co_await std::move(t);
        co_return 0;
    }(std::move(task)));
}

void check(const Result<void>& r, const std::string& what) {
    if (!r.ok()) throw Failure(what + ": " + r.error());
}

// ---- process memory ----

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

double cpu_seconds(const rusage& u) {
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return tv(u.ru_utime) + tv(u.ru_stime);
}

double self_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpu_seconds(u);
}

// Context switches, voluntary and not: each one a thread put to sleep or pushed off its core.
double switches(const rusage& u) { return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw); }

double self_switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return switches(u);
}

// The same for one thread of this process (0 when it cannot be read).
double thread_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    double total = 0;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Resets VmHWM to the current RSS, so that each run reports its own peak.
void reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// ---- the window stand-in ----

// Counts the decoded bytes of every ssh-data event and finds a byte string in them.
// deliver() only queues (as the shell's delivery does) and stamps the arrival time; a
// consumer thread decodes, like the page would. Bytes handed over and not yet decoded are
// bounded like the shell's bound, through wait_for_capacity.
class BenchSink : public bridge::EventSink {
public:
    static constexpr std::size_t max_bytes_in_flight = 8u << 20;

    explicit BenchSink(ssh::HostKeyState host_keys) : host_keys_(std::move(host_keys)) {
        consumer_ = std::thread([this] { consume(); });
        if (::pthread_getcpuclockid(consumer_.native_handle(), &consumer_clock_) != 0) throw Failure("pthread_getcpuclockid");
    }
    ~BenchSink() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        consumer_.join();
        for (auto& t : prompts_) t.join();
    }

    void deliver(std::string event, std::string payload_json) override {
        auto now = Clock::now();
        if (event == ssh::host_key_event_name) {
            // Answered off the emitting thread, as the page does.
            std::lock_guard lock(mutex_);
            prompts_.emplace_back([this, payload = std::move(payload_json)] {
                auto json = bridge::Json::parse(payload);
                ssh::respond_host_key(*host_keys_, json.at("host").get<std::string>(),
                                      json.at("port").get<std::uint16_t>(), true,
                                      json.at("attempt_id").get<std::string>());
            });
            return;
        }
        std::lock_guard lock(mutex_);
        if (event.rfind("ssh-data-", 0) != 0) {
            other_events_.push_back(event + " " + payload_json);
            return;
        }
        in_flight_.add(payload_json.size());
        // The consumer only sleeps on an empty queue; waking it for every event would put a
        // futex call per chunk on our side that the shell's delivery (one wake per
        // main-loop turn) does not make.
        bool was_empty = items_.empty();
        items_.push_back({now, std::move(payload_json)});
        if (was_empty) queued_.notify_one();
    }

    runtime::Task<void> wait_for_capacity() override { return in_flight_.wait_for_room(); }

    // From now on: look for `begin`, then for `end` in the bytes after it (no `begin`:
    // from here on).
    void expect(std::string end, std::string begin = {}) {
        std::lock_guard lock(mutex_);
        begin_ = std::move(begin);
        end_ = std::move(end);
        looking_for_begin_ = !begin_.empty();
        window_.clear();
        window_offset_ = 0;
        begin_offset_ = 0;
        found_.reset();
    }
    // The arrival time of the event that completed `end`, and the exact number of bytes
    // between the two needles; nullopt after the limit.
    std::optional<std::pair<Clock::time_point, std::uint64_t>> wait_found(Clock::duration limit) {
        std::unique_lock lock(mutex_);
        if (!found_changed_.wait_for(lock, limit, [&] { return found_.has_value(); })) return std::nullopt;
        return std::make_pair(*found_, found_count_);
    }
    std::vector<std::string> other_events() {
        std::lock_guard lock(mutex_);
        return other_events_;
    }
    // CPU seconds of the consumer thread so far: it stands for the page, so it is not
    // counted as the back end's.
    double consumer_cpu_seconds() const {
        timespec t{};
        ::clock_gettime(consumer_clock_, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    double consumer_switches() const { return thread_switches(consumer_tid_.load()); }
    // Seconds the consumer spent decoding: shows whether the stand-in is what limits.
    double consumer_busy_seconds() {
        std::lock_guard lock(mutex_);
        return busy_seconds_;
    }
    void reset_busy() {
        std::lock_guard lock(mutex_);
        busy_seconds_ = 0;
    }

private:
    struct Item {
        Clock::time_point arrived;
        std::string payload;
    };

    void consume() {
        consumer_tid_.store(static_cast<pid_t>(::gettid()));
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || !items_.empty(); });
            if (items_.empty()) return;
            Item item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            auto started = Clock::now();
            // The payload is a JSON string of base64, which never needs escapes.
            std::string_view text(item.payload);
            if (text.size() < 2 || text.front() != '"' || text.back() != '"') fatal("ssh-data payload is not a string");
            auto bytes = crypto::base64_decode(text.substr(1, text.size() - 2));
            if (!bytes.ok()) fatal("ssh-data payload is not base64: " + bytes.error());
            double busy = std::chrono::duration<double>(Clock::now() - started).count();
            lock.lock();
            busy_seconds_ += busy;
            if (!found_ && !end_.empty()) {
                window_.append(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
                look(item.arrived);
            }
            lock.unlock();
            in_flight_.remove(item.payload.size());
            lock.lock();
        }
    }

    // Searches the window for the current needle; only the tail that can still hold the
    // start of a needle is kept. Offsets count from the call of expect().
    void look(Clock::time_point arrived) {
        if (looking_for_begin_) {
            auto at = window_.find(begin_);
            if (at == std::string::npos) {
                trim(begin_);
                return;
            }
            looking_for_begin_ = false;
            begin_offset_ = window_offset_ + at + begin_.size();
            window_.erase(0, at + begin_.size());
            window_offset_ = begin_offset_;
        }
        auto at = window_.find(end_);
        if (at == std::string::npos) {
            trim(end_);
            return;
        }
        found_ = arrived;
        found_count_ = window_offset_ + at - begin_offset_;
        found_changed_.notify_all();
    }
    void trim(const std::string& needle) {
        if (window_.size() < needle.size()) return;
        auto drop = window_.size() - (needle.size() - 1);
        window_.erase(0, drop);
        window_offset_ += drop;
    }

    ssh::HostKeyState host_keys_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable found_changed_;
    std::deque<Item> items_;
    runtime::InFlightBound in_flight_{max_bytes_in_flight};
    std::string begin_, end_;
    bool looking_for_begin_ = false;
    std::string window_;
    std::uint64_t window_offset_ = 0;  // of window_[0]
    std::uint64_t begin_offset_ = 0;   // just past `begin`
    std::optional<Clock::time_point> found_;
    std::uint64_t found_count_ = 0;
    double busy_seconds_ = 0;
    std::vector<std::string> other_events_;
    std::vector<std::thread> prompts_;
    bool stopping_ = false;
    std::thread consumer_;
    clockid_t consumer_clock_{};
    std::atomic<pid_t> consumer_tid_{0};
};

// ---- our side ----

class TempHome {
public:
    TempHome() {
        std::string templ = (fs::temp_directory_path() / "tarnowick-bench-home-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw Failure("mkdtemp failed");
        path_ = templ;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }

private:
    fs::path path_;
};

// The program's state: an unlocked vault with the saved session and its password, the
// managers, and the window stand-in; one SSH manager per no-delay setting.
class Ours {
public:
    Ours(std::uint16_t port, const std::string& user, const std::string& password) {
        check(run(session_store::setup_master_password(store, crypto::SecretString("bench master"), std::nullopt)),
              "vault");
        models::Session session;
        session.id = "bench";
        session.name = "Bench";
        session.host = "127.0.0.1";
        session.port = port;
        session.username = user;
        session.auth_method = models::AuthMethod::password();
        check(run(session_store::save_session_cmd(store, session, password)), "save session");
        for (bool nodelay : {true, false}) {
            ssh::ConnectionOptions options;
            options.tcp_nodelay = nodelay;
            managers[nodelay] = std::make_shared<ssh::SshManager>(options);
        }
    }

    ssh::SshContext context(bool nodelay) { return {store, managers.at(nodelay), sftp, host_keys, app}; }

    void connect(bool nodelay, const std::string& tab) {
        ssh::ConnectRequest request;
        request.session_id = "bench";
        request.tab_id = tab;
        request.cols = 200;
        request.rows = 50;
        auto connected = run(ssh::connect_ssh(context(nodelay), std::move(request)));
        if (!connected.ok()) throw Failure("connect: " + connected.error());
    }
    void write(bool nodelay, const std::string& tab, std::string_view text) {
        check(run(ssh::ssh_write(context(nodelay), tab, crypto::base64_encode(text))), "ssh_write");
    }
    void disconnect(bool nodelay, const std::string& tab) {
        check(run(ssh::disconnect_ssh(context(nodelay), tab)), "disconnect");
    }
    // Sends a command line and waits until its output shows the needle.
    void command_until(bool nodelay, const std::string& tab, const std::string& line, const std::string& needle) {
        sink->expect(needle);
        write(nodelay, tab, line + "\r");
        if (!sink->wait_found(30s)) throw Failure("no \"" + needle + "\" after: " + line);
    }

    session_store::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    std::map<bool, std::shared_ptr<ssh::SshManager>> managers;
    std::shared_ptr<sftp::SftpManager> sftp = std::make_shared<sftp::SftpManager>();
    ssh::HostKeyState host_keys = ssh::new_host_key_state(10s);
    std::shared_ptr<BenchSink> sink = std::make_shared<BenchSink>(host_keys);
    bridge::AppHandle app{sink};
};

// ---- OpenSSH's side ----

struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of its stdin, when piped
    int out = -1;  // our end of its stdout, when piped
};

std::vector<std::string> ssh_args(const test::Sshd& sshd, std::vector<std::string> extra, const std::string& command) {
    std::vector<std::string> args = {"/usr/bin/ssh", "-q", "-i", sshd.client_key("ed25519").string(),
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                     "-p", std::to_string(sshd.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(sshd.user() + "@127.0.0.1");
    if (!command.empty()) args.push_back(command);
    return args;
}

// stdin and stdout: piped to us, or /dev/null.
Child spawn(const std::vector<std::string>& args, bool pipe_in, bool pipe_out) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw Failure("pipe");
    if (pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) throw Failure("pipe");
    pid_t pid = ::fork();
    if (pid < 0) throw Failure("fork");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(pipe_in ? in_pipe[0] : null, 0);
        ::dup2(pipe_out ? out_pipe[1] : null, 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Child child;
    child.pid = pid;
    if (pipe_in) {
        ::close(in_pipe[0]);
        child.in = in_pipe[1];
    }
    if (pipe_out) {
        ::close(out_pipe[1]);
        child.out = out_pipe[0];
    }
    return child;
}

// Exit status and peak RSS (KiB) of the child.
std::pair<int, long> reap(Child& child) {
    if (child.in >= 0) ::close(child.in);
    if (child.out >= 0) ::close(child.out);
    child.in = child.out = -1;
    int status = 0;
    rusage usage{};
    if (::wait4(child.pid, &status, 0, &usage) != child.pid) throw Failure("wait4");
    child.pid = -1;
    return {status, usage.ru_maxrss};
}

// Reads the child's stdout until needle shows up (or the limit passes).
std::optional<Clock::time_point> read_until(int fd, const std::string& needle, Clock::duration limit) {
    auto until = Clock::now() + limit;
    std::string window;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        auto now = Clock::now();
        if (n <= 0) return std::nullopt;
        window.append(buffer, static_cast<std::size_t>(n));
        if (window.find(needle) != std::string::npos) return now;
        if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
    }
}

// ---- figures ----

struct Stats {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double pct(double p) const {
        if (values.empty()) return 0;
        auto v = values;
        std::sort(v.begin(), v.end());
        auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)];
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    double median() const { return pct(0.5); }
};

std::string spread(const Stats& s, const char* format) {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, s.median());
    std::snprintf(b, sizeof b, format, s.min());
    std::snprintf(c, sizeof c, format, s.max());
    return std::string(a) + " [" + b + " .. " + c + "]";
}

// Bytes `head -c N | base64` writes through a PTY: 76-column lines, each ending "\r\n".
std::uint64_t expected_tput_bytes(std::uint64_t n) {
    std::uint64_t b64 = (n + 2) / 3 * 4;
    return b64 + 2 * ((b64 + 75) / 76);
}

std::uint64_t parse_size(const std::string& text) {
    std::uint64_t n = std::stoull(text);
    char unit = text.empty() ? ' ' : text.back();
    if (unit == 'K') n <<= 10;
    if (unit == 'M') n <<= 20;
    if (unit == 'G') n <<= 30;
    return n;
}

struct Config {
    std::string size = "512M";
    int runs = 3;
    int samples = 2000;
    std::string only;
    double load_pace = 0;  // MB/s for our loaded echo rows; 0: as fast as it comes
    std::uint16_t peer_port = 0;  // an sshd someone else runs: only our PTY rate against it
};

// ---- (a) throughput ----

struct TputRun {
    double seconds = 0;
    std::uint64_t bytes = 0;
    long peak_rss_kib = 0;
    double cpu = 0;  // seconds of this process without the stand-in's thread (ours), or of the ssh client
    double stand_in_cpu = 0;  // seconds of the stand-in's thread (ours)
    double switches = 0;      // context switches, as cpu (the stand-in's left out)
    double consumer_busy = 0;
};

// The data of a run sits between two marker lines. Both hold '-', which base64 output
// never does: a marker of letters alone turned up inside the random data now and then.
// Typed with an empty quote inside, so the echo of the command line holds neither.
std::string marked(const std::string& command) { return "echo TP''-START; " + command + "; echo TP''-DONE"; }

// Times one of our runs: start() sets the output going, the clock stops when the sink
// has seen the end marker. `bytes` counts exactly what came between the marker lines.
template <typename Start>
TputRun measure_ours(Ours& ours, const std::string& what, const std::string& line_end, Start start) {
    reset_peak_rss();
    ours.sink->reset_busy();
    ours.sink->expect("TP-DONE", "TP-START" + line_end);
    auto cpu_before = self_cpu_seconds();
    auto stand_in_before = ours.sink->consumer_cpu_seconds();
    auto switches_before = self_switches() - ours.sink->consumer_switches();
    auto started = Clock::now();
    start();
    auto found = ours.sink->wait_found(600s);
    if (!found) throw Failure(what + " did not finish");
    TputRun out;
    out.stand_in_cpu = ours.sink->consumer_cpu_seconds() - stand_in_before;
    out.cpu = self_cpu_seconds() - cpu_before - out.stand_in_cpu;
    out.switches = self_switches() - ours.sink->consumer_switches() - switches_before;
    out.seconds = std::chrono::duration<double>(found->first - started).count();
    out.bytes = found->second;
    out.peak_rss_kib = status_kib("VmHWM");
    out.consumer_busy = ours.sink->consumer_busy_seconds();
    return out;
}

TputRun tput_ours(Ours& ours, bool nodelay, const std::string& size, int index) {
    std::string tab = std::string("tput-") + (nodelay ? "on-" : "off-") + std::to_string(index);
    ours.connect(nodelay, tab);
    ours.command_until(nodelay, tab, "echo RE''ADY", "READY");
    auto out = measure_ours(ours, "throughput run", "\r\n", [&] {
        ours.write(nodelay, tab, marked("head -c " + size + " /dev/urandom | base64") + "\r");
    });
    ours.disconnect(nodelay, tab);
    return out;
}

// One `ssh [-tt]` run of command, output to /dev/null; stdin stays open (a pipe) until it
// ends, as a terminal would. Wall time, peak RSS and CPU of the client.
TputRun openssh_run(const test::Sshd& sshd, bool tty, const std::string& command) {
    auto started = Clock::now();
    Child child = spawn(ssh_args(sshd, tty ? std::vector<std::string>{"-tt"} : std::vector<std::string>{}, command),
                        true, false);
    int status = 0;
    rusage usage{};
    if (::wait4(child.pid, &status, 0, &usage) != child.pid) throw Failure("wait4");
    TputRun out;
    out.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(child.in);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("ssh failed: " + command);
    out.peak_rss_kib = usage.ru_maxrss;
    out.cpu = cpu_seconds(usage);
    out.switches = switches(usage);
    return out;
}

// The same I/O task, emit and window stand-in, on an exec channel without a PTY: the
// terminal limits the real path on a slow kernel, this shows what our side can carry.
TputRun tput_ours_no_pty(const test::Sshd& sshd, Ours& ours, bool nodelay, const std::string& size, int index) {
    std::string tab = std::string("raw-") + (nodelay ? "on-" : "off-") + std::to_string(index);
    ssh::ConnectionOptions options;
    options.tcp_nodelay = nodelay;
    auto connection = run(test::password_login(sshd.port(), sshd.user(), sshd.password(), options));
    if (!connection.ok()) throw Failure(connection.error());
    auto channel = run(connection.value()->open_session());
    if (!channel.ok()) throw Failure("open: " + channel.error());
    auto& ch = *channel.value();

    auto connections = std::make_shared<ssh::ConnectionMap>();
    auto queue = std::make_shared<ssh::IoQueue>(ssh::io_queue_capacity);
    auto wake = ch.wake_signal();
    queue->set_listener([wake] { wake->notify(); });
    auto handover = std::make_shared<ssh::detail::LogHandover>(wake);
    const std::string attempt = "bench-" + tab;
    check(run(ch.request_exec(marked("head -c " + size + " /dev/urandom | base64"))), "exec");
    runtime::AbortHandle task;
    auto out = measure_ours(ours, "no-PTY throughput run", "\n", [&] {
        auto output = std::make_shared<ssh::detail::TerminalOutput>(ours.app, "ssh-data-" + tab);
        ssh::detail::IoTaskInputs inputs{ours.app, tab,      std::move(channel).value(), queue, connections,
                                         ours.sftp->registry, handover, attempt,          output};
        task = runtime::AbortHandle::spawn(runtime::executor(), [inputs = std::move(inputs)]() mutable {
            return ssh::detail::run_io_task(std::move(inputs));
        });
        auto handle = std::make_shared<runtime::Locked<std::shared_ptr<ssh::Connection>>>(connection.value());
        run([](std::shared_ptr<ssh::ConnectionMap> map, ssh::SshConnection entry, std::string tab) -> runtime::Task<int> {
            auto guard = co_await map->lock();
            (*guard)[tab] = std::move(entry);
            co_return 0;
        }(connections, ssh::SshConnection{queue, handle, task, attempt, output}, tab));
        handover->deliver(std::nullopt);
    });
    task.abort();
    run([](std::shared_ptr<ssh::ConnectionMap> map) -> runtime::Task<int> {
        auto guard = co_await map->lock();
        guard->clear();
        co_return 0;
    }(connections));
    run(connection.value()->disconnect());
    return out;
}

struct TputRow {
    TputRow(std::string name, std::function<TputRun()> once, bool peer = false, bool tty = true)
        : name(std::move(name)), once(std::move(once)), peer(peer), tty(tty) {}
    std::string name;
    std::function<TputRun()> once;
    bool peer;  // OpenSSH: its connect and authentication are taken off
    bool tty;
    Stats rate, rss, cpu_per_100mb, switches_per_mb, busy, stand_in_cpu_per_100mb;
};

void print_tput(std::vector<TputRow>& rows, double setup_tty, double setup_plain, std::uint64_t expected_tty,
                std::uint64_t expected_plain) {
    std::printf("  %-36s %-24s %-22s %-26s %s\n", "", "MB/s med [min .. max]", "peak RSS MiB med", "CPU s per 100 MB",
                "context switches per MB");
    for (auto& row : rows) {
        std::printf("  %-36s %-24s %-22s %-26s %s\n", row.name.c_str(), spread(row.rate, "%.1f").c_str(),
                    spread(row.rss, "%.1f").c_str(), spread(row.cpu_per_100mb, "%.3f").c_str(),
                    spread(row.switches_per_mb, "%.0f").c_str());
    }
    std::printf("  OpenSSH setup (connect, auth, exit; taken off its wall time): -tt %.3f s, plain %.3f s\n",
                setup_tty, setup_plain);
    std::printf("  bytes per run: %.1f MB through the PTY, %.1f MB without (each of our runs carried exactly that "
                "between its markers); our runs start at ssh_write / exec\n",
                expected_tty / 1e6, expected_plain / 1e6);
}

void throughput(const test::Sshd& sshd, Ours& ours, const Config& config) {
    const std::uint64_t input = parse_size(config.size);
    const std::uint64_t expected_tty = expected_tput_bytes(input);
    const std::uint64_t b64 = (input + 2) / 3 * 4;
    const std::uint64_t expected_plain = b64 + (b64 + 75) / 76;
    const std::string command = "head -c " + config.size + " /dev/urandom | base64";
    std::printf("\n(a) output throughput: `%s`, %d runs each, interleaved\n", command.c_str(), config.runs);

    Stats setup_tty, setup_plain;
    for (int i = 0; i < 5; ++i) {
        setup_tty.add(openssh_run(sshd, true, "true").seconds);
        setup_plain.add(openssh_run(sshd, false, "true").seconds);
    }
    const long rss_before = status_kib("VmRSS");

    std::vector<TputRow> rows;
    for (bool nodelay : {true, false}) {
        rows.push_back({std::string("PTY shell: ours, no-delay ") + (nodelay ? "on" : "off"),
                        [&, nodelay, index = 0]() mutable { return tput_ours(ours, nodelay, config.size, index++); }});
    }
    rows.push_back({"PTY shell: OpenSSH ssh -tt", [&] { return openssh_run(sshd, true, command); }, true});
    for (bool nodelay : {true, false}) {
        rows.push_back({std::string("no PTY: ours, no-delay ") + (nodelay ? "on" : "off"),
                        [&, nodelay, index = 0]() mutable {
                            return tput_ours_no_pty(sshd, ours, nodelay, config.size, index++);
                        },
                        false, false});
    }
    rows.push_back({"no PTY: OpenSSH ssh", [&] { return openssh_run(sshd, false, command); }, true, false});

    // Every byte of our runs is counted: a run that lost or gained one fails the bench.
    auto check_bytes = [&](const TputRow& row, const TputRun& r) {
        std::uint64_t expected = row.tty ? expected_tty : expected_plain;
        if (r.bytes != expected) {
            throw Failure(row.name + ": " + std::to_string(r.bytes) + " bytes between the markers, expected " +
                          std::to_string(expected));
        }
    };

    // For profiling: only our rows of one kind ("ours-pty", "ours-raw").
    if (config.only.rfind("ours-", 0) == 0) {
        bool pty = config.only == "ours-pty";
        for (int i = 0; i < config.runs; ++i) {
            for (auto& row : rows) {
                if (row.peer || row.tty != pty) continue;
                auto r = row.once();
                check_bytes(row, r);
                double per_100mb = static_cast<double>(r.bytes) / 1e8;
                std::printf("  %-36s %.1f MB/s, %.3f CPU s per 100 MB (stand-in %.3f), %.0f context switches per MB, "
                            "peak RSS %.1f MiB\n",
                            row.name.c_str(), static_cast<double>(r.bytes) / r.seconds / 1e6, r.cpu / per_100mb,
                            r.stand_in_cpu / per_100mb, r.switches / per_100mb / 100, static_cast<double>(r.peak_rss_kib) / 1024.0);
            }
        }
        return;
    }

    for (int i = 0; i < config.runs; ++i) {
        for (auto& row : rows) {
            auto r = row.once();
            std::uint64_t expected = row.tty ? expected_tty : expected_plain;
            if (row.peer) {
                r.bytes = expected;
                r.seconds = std::max(1e-3, r.seconds - (row.tty ? setup_tty : setup_plain).median());
            } else {
                check_bytes(row, r);
                row.busy.add(100.0 * r.consumer_busy / r.seconds);
                row.stand_in_cpu_per_100mb.add(r.stand_in_cpu / (static_cast<double>(r.bytes) / 1e8));
            }
            row.rate.add(static_cast<double>(r.bytes) / r.seconds / 1e6);
            row.rss.add(static_cast<double>(r.peak_rss_kib) / 1024.0);
            row.cpu_per_100mb.add(r.cpu / (static_cast<double>(r.bytes) / 1e8));
            row.switches_per_mb.add(r.switches / (static_cast<double>(r.bytes) / 1e6));
        }
    }
    print_tput(rows, setup_tty.median(), setup_plain.median(), expected_tty, expected_plain);
    std::printf("  our process before the runs: VmRSS %.1f MiB (its peak includes the vault, the window stand-in "
                "and up to 8 MiB of events in flight)\n",
                static_cast<double>(rss_before) / 1024.0);
    std::printf("  window stand-in busy decoding: %.0f%% (PTY), %.0f%% (no PTY) of the run; its thread's CPU, "
                "left out of ours above because it stands for the page: %.3f (PTY), %.3f (no PTY) s per 100 MB\n",
                rows[0].busy.median(), rows[3].busy.median(), rows[0].stand_in_cpu_per_100mb.median(),
                rows[3].stand_in_cpu_per_100mb.median());
    auto cpu_ratio = [&](int a, int b) { return rows[a].cpu_per_100mb.median() / rows[b].cpu_per_100mb.median(); };
    std::printf("  CPU per byte ours/OpenSSH (medians, no-delay on): PTY %.2f, no PTY %.2f; goal <= 1.3\n",
                cpu_ratio(0, 2), cpu_ratio(3, 5));
    auto ratio = [&](int a, int b) { return rows[a].rate.median() / rows[b].rate.median(); };
    std::printf("  ratio ours/OpenSSH (medians), PTY shell: no-delay on %.2f, off %.2f; no PTY: on %.2f, off %.2f\n",
                ratio(0, 2), ratio(1, 2), ratio(3, 5), ratio(4, 5));
    std::printf("  goal >= 0.80 on the PTY shell (no-delay on): %s\n", ratio(0, 2) >= 0.8 ? "met" : "NOT met");
}

// ---- (b) echo ----

struct EchoRun {
    Stats ms;
    int lost = 0;
    double load_mbps = 0;
    int polls = 0;  // metrics snapshots completed during the samples
};

// What else the tab's connection carries while the keystrokes are echoed.
enum class Load { idle, stream, metrics };

const char* load_name(Load load) {
    switch (load) {
        case Load::idle: return "idle";
        case Load::stream: return "loaded";
        case Load::metrics: return "strip polling";
    }
    return "";
}

// The remote program echoes each byte in a raw terminal (dd writes every byte it reads at
// once; head would hold them), so every round trip runs through it, as in an editor.
std::string echo_command(int samples) {
    return std::string("stty raw -echo; echo RE''ADY; dd bs=1 count=") + std::to_string(samples) +
           " status=none; stty sane; echo EC''DONE";
}

EchoRun echo_ours(Ours& ours, bool nodelay, Load load, int samples, double load_pace, int index) {
    const bool loaded = load == Load::stream;
    const char* kind = load == Load::idle ? "idle-" : loaded ? "load-" : "poll-";
    std::string tab = std::string("echo-") + (nodelay ? "on-" : "off-") + kind + std::to_string(index);
    ours.connect(nodelay, tab);
    ours.command_until(nodelay, tab, echo_command(samples), "READY");

    // The load: an exec channel on the tab's own connection, read as fast as it comes.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> load_bytes{0};
    std::future<void> load_done;
    if (loaded) {
        auto handle = run(ours.managers.at(nodelay)->get_handle(tab));
        if (!handle) throw Failure("no handle for " + tab);
        auto channel = run([](ssh::ConnectionHandle handle) -> runtime::Task<Result<std::unique_ptr<ssh::Channel>>> {
            auto connection = co_await handle->lock();
            auto opened = co_await (*connection)->open_session();
            co_return opened;
        }(*handle));
        if (!channel.ok()) throw Failure("load channel: " + channel.error());
        check(run(channel.value()->request_exec("cat /dev/zero")), "load exec");
        // With a pace, the stream is read no faster than that (MB/s): the reader, not our
        // connection, is then what holds the server back.
        auto reader = [](std::unique_ptr<ssh::Channel> ch, std::atomic<bool>& stop, std::atomic<std::uint64_t>& bytes,
                         double pace) -> runtime::Task<void> {
            auto begun = Clock::now();
            std::uint64_t mine = 0;
            auto ex = co_await asio::this_coro::executor;
            while (!stop.load()) {
                auto event = co_await ch->next_event();
                mine += event.bytes.size();
                if (pace > 0) {
                    auto due = begun + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(mine / pace));
                    if (due > Clock::now()) {
                        asio::steady_timer timer(ex, due);
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                }
                if (event.kind == ssh::ChannelEvent::Kind::Data) bytes += event.bytes.size();
                if (event.kind == ssh::ChannelEvent::Kind::Closed || event.kind == ssh::ChannelEvent::Kind::Failed) break;
            }
        };
        load_done = asio::co_spawn(runtime::executor(), reader(std::move(channel).value(), stop, load_bytes, load_pace * 1e6),
                                   asio::use_future);
        std::this_thread::sleep_for(300ms);  // let the stream reach full speed
    }
    // The strip's poll, back to back on the same tab: one always holds the handle.
    std::atomic<int> polls{0};
    std::future<std::string> polling;
    if (load == Load::metrics) {
        auto poller = [](session_store::StoreHandle store, std::shared_ptr<ssh::SshManager> manager, std::string tab,
                         std::atomic<bool>& stop, std::atomic<int>& polls) -> runtime::Task<std::string> {
            while (!stop.load()) {
                auto metrics = co_await monitor::monitor_collect(store, manager, tab);
                if (!metrics.ok()) co_return metrics.error();
                ++polls;
            }
            co_return std::string();
        };
        polling = asio::co_spawn(runtime::executor(), poller(ours.store, ours.managers.at(nodelay), tab, stop, polls),
                                 asio::use_future);
        std::this_thread::sleep_for(500ms);  // the first poll is under way
    }

    EchoRun out;
    std::uint64_t load_at_start = load_bytes.load();
    auto measure_started = Clock::now();
    for (int i = 0; i < samples; ++i) {
        ours.sink->expect("k");
        auto sent = Clock::now();
        ours.write(nodelay, tab, "k");
        auto found = ours.sink->wait_found(5s);
        if (!found) {
            ++out.lost;
            continue;
        }
        out.ms.add(std::chrono::duration<double, std::milli>(found->first - sent).count());
    }
    if (loaded) {
        double seconds = std::chrono::duration<double>(Clock::now() - measure_started).count();
        out.load_mbps = (load_bytes.load() - load_at_start) / seconds / 1e6;
        stop = true;
        if (load_done.wait_for(30s) != std::future_status::ready) throw Failure("load reader did not stop");
    }
    if (load == Load::metrics) {
        out.polls = polls.load();
        stop = true;
        if (polling.wait_for(30s) != std::future_status::ready) throw Failure("the poller did not stop");
        auto failed = polling.get();
        if (!failed.empty()) throw Failure("monitor_collect: " + failed);
    }
    ours.disconnect(nodelay, tab);
    return out;
}

EchoRun echo_openssh(const test::Sshd& sshd, Load beside, bool mux, int samples, const fs::path& dir) {
    const bool loaded = beside == Load::stream;
    std::string control = (dir / "ctl").string();
    Child master;
    std::vector<std::string> via;
    if (mux) {
        master = spawn(ssh_args(sshd, {"-M", "-S", control, "-N", "-o", "ControlPersist=no"}, ""), true, false);
        auto until = Clock::now() + 10s;
        while (!fs::exists(control)) {
            if (Clock::now() > until) throw Failure("ssh control master did not start");
            std::this_thread::sleep_for(20ms);
        }
        via = {"-S", control};
    }
    auto tt = via;
    tt.push_back("-tt");
    Child echo = spawn(ssh_args(sshd, tt, echo_command(samples)), true, true);
    if (!read_until(echo.out, "READY", 30s)) throw Failure("ssh -tt did not start the echo");

    Child load;
    std::atomic<std::uint64_t> load_bytes{0};
    std::thread load_reader;
    if (loaded) {
        load = spawn(ssh_args(sshd, via, "cat /dev/zero"), true, true);
        ::fcntl(load.out, F_SETPIPE_SZ, 1 << 20);
        load_reader = std::thread([fd = load.out, &load_bytes] {
            std::vector<char> buffer(1 << 20);
            for (;;) {
                ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n <= 0) return;
                load_bytes += static_cast<std::uint64_t>(n);
            }
        });
        std::this_thread::sleep_for(300ms);
    }
    std::atomic<bool> stop_polls{false};
    std::atomic<int> polls{0};
    std::thread poller;
    if (beside == Load::metrics) {
        poller = std::thread([&] {
            while (!stop_polls.load()) {
                Child run = spawn(ssh_args(sshd, via, std::string(monitor::script)), false, false);
                if (reap(run).first == 0) ++polls;
            }
        });
        std::this_thread::sleep_for(500ms);
    }

    EchoRun out;
    std::uint64_t load_at_start = load_bytes.load();
    auto measure_started = Clock::now();
    for (int i = 0; i < samples; ++i) {
        auto sent = Clock::now();
        if (::write(echo.in, "k", 1) != 1) throw Failure("write to ssh");
        auto found = read_until(echo.out, "k", 5s);
        if (!found) {
            ++out.lost;
            continue;
        }
        out.ms.add(std::chrono::duration<double, std::milli>(*found - sent).count());
    }
    if (loaded) {
        double seconds = std::chrono::duration<double>(Clock::now() - measure_started).count();
        out.load_mbps = (load_bytes.load() - load_at_start) / seconds / 1e6;
        ::kill(load.pid, SIGTERM);
        load_reader.join();
        reap(load);
    }
    if (beside == Load::metrics) {
        out.polls = polls.load();
        stop_polls = true;
        poller.join();
    }
    read_until(echo.out, "ECDONE", 10s);
    reap(echo);
    if (mux) {
        ::kill(master.pid, SIGTERM);
        reap(master);
        fs::remove(control);
    }
    return out;
}

void echo(const test::Sshd& sshd, Ours& ours, const Config& config) {
    std::printf("\n(b) keystroke echo round trip, %d samples per run, %d runs (echo by the remote program in a raw "
                "terminal)\n",
                config.samples, config.runs);
    std::printf("  %-44s %-24s %-24s %-6s %s\n", "", "p50 ms med [min..max]", "p99 ms med [min..max]", "lost",
                "load MB/s or polls");
    char dir_template[] = "/tmp/tarnowick-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw Failure("mkdtemp");
    fs::path dir = dir_template;

    struct Row {
        std::string name;
        std::function<EchoRun()> once;
    };
    std::vector<Row> rows;
    for (Load load : {Load::idle, Load::stream, Load::metrics}) {
        for (bool nodelay : {true, false}) {
            rows.push_back({std::string("ours, no-delay ") + (nodelay ? "on, " : "off, ") + load_name(load),
                            [&, nodelay, load, index = 0]() mutable {
                                return echo_ours(ours, nodelay, load, config.samples, config.load_pace, index++);
                            }});
        }
        if (load == Load::idle) {
            rows.push_back({"OpenSSH ssh -tt, idle", [&] { return echo_openssh(sshd, Load::idle, false, config.samples, dir); }});
        }
        rows.push_back({std::string("OpenSSH ssh -tt via master, ") + load_name(load),
                        [&, load] { return echo_openssh(sshd, load, true, config.samples, dir); }});
    }
    bool goal = true;
    for (auto& row : rows) {
        // For profiling: "echo-ours" runs only our loaded rows.
        if (config.only == "echo-ours" && (row.name.rfind("ours", 0) != 0 || row.name.find("loaded") == std::string::npos))
            continue;
        Stats p50, p99, load;
        int lost = 0, polls = 0;
        for (int i = 0; i < config.runs; ++i) {
            auto r = row.once();
            p50.add(r.ms.pct(0.50));
            p99.add(r.ms.pct(0.99));
            load.add(r.load_mbps);
            lost += r.lost;
            polls += r.polls;
        }
        if (row.name.rfind("ours", 0) == 0 && row.name.find("no-delay on") != std::string::npos &&
            (p99.max() >= 5.0 || lost > 0))
            goal = false;
        std::string load_text = load.max() > 0 ? spread(load, "%.0f")
                                : polls > 0     ? std::to_string(polls) + " polls"
                                                : std::string("-");
        std::printf("  %-44s %-24s %-24s %-6d %s\n", row.name.c_str(), spread(p50, "%.3f").c_str(),
                    spread(p99, "%.3f").c_str(), lost, load_text.c_str());
        std::fflush(stdout);
    }
    std::printf("  goal p99 < 5 ms (ours, no-delay on, idle, loaded and while the strip polls, every run): %s\n",
                goal ? "met" : "NOT met");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// For the rendered-terminal bench, against its sshd: our PTY rate alone, no page, as one
// JSON line per run, so that it can alternate with the window's own rounds.
void pty_rate_only(Ours& ours, const Config& config) {
    const std::uint64_t expected = expected_tput_bytes(parse_size(config.size));
    for (int i = 0; i < config.runs; ++i) {
        auto r = tput_ours(ours, true, config.size, i);
        if (r.bytes != expected) {
            throw Failure(std::to_string(r.bytes) + " bytes between the markers, expected " + std::to_string(expected));
        }
        double per_100mb = static_cast<double>(r.bytes) / 1e8;
        std::printf("{\"bytes\":%llu,\"seconds\":%.4f,\"mbps\":%.2f,\"cpuPer100MB\":%.3f}\n",
                    static_cast<unsigned long long>(r.bytes), r.seconds, static_cast<double>(r.bytes) / r.seconds / 1e6,
                    r.cpu / per_100mb);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--size") {
            config.size = value;
        } else if (flag == "--runs") {
            config.runs = std::max(1, std::stoi(value));
        } else if (flag == "--samples") {
            config.samples = std::max(10, std::stoi(value));
        } else if (flag == "--only") {
            config.only = value;
        } else if (flag == "--load-pace") {
            config.load_pace = std::stod(value);
        } else if (flag == "--peer-port") {
            config.peer_port = static_cast<std::uint16_t>(std::stoi(value));
        } else {
            std::fprintf(stderr, "usage: %s [--size 512M] [--runs 3] [--samples 2000] [--only tput|echo|ours-pty|ours-raw|echo-ours] [--load-pace MB/s] [--peer-port P]\n",
                         argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        TempHome home;
        if (config.peer_port != 0) {
            // The test user's password comes through the environment, never argv.
            const char* password = std::getenv("TARNOWICK_BENCH_SSH_PASSWORD");
            if (password == nullptr) throw Failure("--peer-port needs TARNOWICK_BENCH_SSH_PASSWORD");
            Ours ours(config.peer_port, test::Sshd::user_name, password);
            pty_rate_only(ours, config);
            return 0;
        }
        test::Sshd sshd;
        Ours ours(sshd.port(), sshd.user(), sshd.password());
        std::printf("sshd on 127.0.0.1:%u; %u CPUs; load average: ", sshd.port(), std::thread::hardware_concurrency());
        std::fflush(stdout);
        (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
        if (config.only.empty() || config.only == "tput" || config.only.rfind("ours-", 0) == 0) throughput(sshd, ours, config);
        if (config.only.empty() || config.only.rfind("echo", 0) == 0) echo(sshd, ours, config);
        for (const auto& e : ours.sink->other_events()) {
            if (e.rfind("ssh-error-", 0) == 0) std::printf("unexpected event: %s\n", e.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

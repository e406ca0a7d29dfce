/*
 * Carries terminal output from a session to its log file on a separate writer thread. start_log()
 * continues the previous file or creates a new one, then starts run_writer() and returns the
 * SessionLog that feeds it through a bounded queue. The producer never waits: what does not fit is
 * counted in pending_, and a notice with the count goes ahead of later data. The writer passes
 * data through VtParser into LineLog and writes the finished lines, until the sender is closed and
 * the queue is empty.
 */
#include "session_log/session_log.hpp"

#include "session_log/line_log.hpp"
#include "session_log/vt_parser.hpp"
#include "sftp/local_path.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnowick::session_log {

namespace {

constexpr std::string_view file_stamp_pattern = "%Y-%m-%d %H:%M:%S %:z";
constexpr std::string_view name_stamp_pattern = "%Y-%m-%d_%H-%M-%S";
constexpr std::size_t write_buffer_bytes = 8192;
constexpr std::size_t max_safe_name_chars = 60;
// The first attempt has no suffix, so the names tried end in nothing, then _2 up to _99.
constexpr int max_name_suffix = 99;

std::string errno_text(int error) { return std::strerror(error); }

// Writes all of data; false on the first error other than an interrupt.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno still holds the reason here; start_log() reports it when the header cannot be
            // written.
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Sole owner of a descriptor. It can't be copied, since two owners would close the same number
// twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The writer's buffer over the file. Errors drop what could not be written: the writer
// goes on, and later output may still reach the file.
class WriteBuffer {
public:
    explicit WriteBuffer(int fd) : fd_(fd) { buffer_.reserve(write_buffer_bytes); }

    void write(std::string_view data) {
        // Flushing first keeps the output in order: data too large for the buffer goes straight to
        // the file, after everything buffered before it.
        if (buffer_.size() + data.size() > write_buffer_bytes) flush();
        if (data.size() >= write_buffer_bytes) {
            write_all(fd_, data);
        } else {
            buffer_.append(data);
        }
    }
    void flush() {
        if (buffer_.empty()) return;
        write_all(fd_, buffer_);
        buffer_.clear();
    }

private:
    int fd_;
    std::string buffer_;
};

std::string header_text(const LogSessionInfo& info, const std::string& stamp) {
    return fmt::format("=== Tarnowick session log ===\nSession: {}\nHost: {}@{}:{}\nStarted: {}\n\n", info.name,
                       info.username, info.host, info.port, stamp);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    return sftp::path_starts_with(a, b) && sftp::path_starts_with(b, a);
}

// Reopens the previous file of the tab when it is still the same file in `dir`, and
// writes the reconnect marker. -1 when a new file must be started instead.
int continue_previous(const std::filesystem::path& dir, const LogRef& previous) {
    const std::filesystem::path path(previous.path);
    if (!path.has_parent_path() || !same_folder(path.parent_path(), dir)) return -1;
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging if the name now belongs to a pipe without a reader.
    int fd = ::open(previous.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The open descriptor is examined, not the path, so the answer holds for the very file written
    // to. A different file under the old name fails the device and inode comparison.
    const bool same_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                           static_cast<std::uint64_t>(st.st_dev) == previous.dev &&
                           static_cast<std::uint64_t>(st.st_ino) == previous.ino && st.st_uid == ::geteuid();
    if (!same_file || !write_all(fd, fmt::format("\n--- Reconnected {} ---\n", now_stamp(file_stamp_pattern)))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

namespace detail {

// head and tail only count up; a position's slot is its value modulo queue_capacity. Equal
// counters mean empty, a difference of queue_capacity means full. The alignment keeps the two
// counters on separate cache lines, as different threads write them.
struct LogQueue {
    std::vector<LogMsg> slots = std::vector<LogMsg>(queue_capacity);
    // Single producer, single consumer: the producer owns tail, the consumer head.
    alignas(64) std::atomic<std::uint64_t> head{0};
    alignas(64) std::atomic<std::uint64_t> tail{0};
    std::atomic<std::size_t> queued_bytes{0};
    // Bumped after every publish and on close; the consumer sleeps on it.
    std::atomic<std::uint32_t> wake{0};
    std::atomic<bool> sender_closed{false};
    std::atomic<bool> receiver_gone{false};

    std::optional<LogMsg> pop() {
        const std::uint64_t h = head.load(std::memory_order_relaxed);
        // The acquire pairs with the release store of tail in try_send(), so the slot's contents
        // are visible once the new tail is.
        if (h == tail.load(std::memory_order_acquire)) return std::nullopt;
        LogMsg& slot = slots[h % queue_capacity];
        LogMsg msg = std::move(slot);
        // The slot must be emptied before head moves on, because from then on the producer may
        // fill it again.
        slot = LogMsg{};
        head.store(h + 1, std::memory_order_release);
        if (!msg.bytes.empty()) queued_bytes.fetch_sub(msg.bytes.size(), std::memory_order_release);
        return msg;
    }
};

// Makes a session name usable as part of a file name: "../a:b" first becomes ".._a_b", then
// "._a_b", and ends as "_a_b". A name with nothing left becomes "session".
std::string safe_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto b = static_cast<unsigned char>(name[i]);
        if (b >= 0x80) {
            // One character, however many bytes it takes, becomes one "_".
            if (b >= 0xC0) {
                while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
            }
            out.push_back('_');
        } else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == ' ' ||
                   b == '-' || b == '.' || b == '_') {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back('_');
        }
    }
    // One pass only halves a run of dots, so it repeats: "...." becomes ".." and then ".". Every
    // pass shortens the text, so the loop ends.
    for (std::size_t pos; (pos = out.find("..")) != std::string::npos;) {
        std::string next;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out[i] == '.' && i + 1 < out.size() && out[i + 1] == '.') {
                next.push_back('.');
                ++i;
            } else {
                next.push_back(out[i]);
            }
        }
        out = std::move(next);
    }
    const std::size_t start = out.find_first_not_of(". ");
    out = start == std::string::npos ? std::string() : out.substr(start);
    // The text is plain ASCII by now, so the cut can't split a character. Trailing dots and spaces
    // are trimmed afterwards because the cut may expose new ones.
    if (out.size() > max_safe_name_chars) out.resize(max_safe_name_chars);
    const std::size_t end = out.find_last_not_of(". ");
    out.resize(end == std::string::npos ? 0 : end + 1);
    return out.empty() ? "session" : out;
}

// Gives local time, or an empty string when the time can't be converted or the result doesn't fit
// the buffer.
std::string format_stamp(std::string_view pattern, std::time_t when) {
    struct tm local {};
    if (::localtime_r(&when, &local) == nullptr) return {};
    // strftime has %z (+0100) but not %:z (+01:00).
    std::string expanded;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && pattern.substr(i, 3) == "%:z") {
            long offset = local.tm_gmtoff;
            const char sign = offset < 0 ? '-' : '+';
            // The sign is taken off first so that it doesn't show up in both parts: 19800 seconds
            // gives +05:30, and -12600 gives -03:30.
            if (offset < 0) offset = -offset;
            expanded += fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
            i += 2;
        } else if (pattern[i] == '%' && i + 1 < pattern.size()) {
            // Other specifiers are copied as a pair, so in "%%:z" the second percent sign is not
            // taken for the start of "%:z".
            expanded.append(pattern.substr(i, 2));
            ++i;
        } else {
            expanded.push_back(pattern[i]);
        }
    }
    char buffer[256];
    const std::size_t n = std::strftime(buffer, sizeof buffer, expanded.c_str(), &local);
    return std::string(buffer, n);
}

Result<CreatedFile> create_log_file(const std::filesystem::path& dir, std::string_view name,
                                    std::string_view stamp) {
    for (int n = 1; n <= max_name_suffix; ++n) {
        const std::string file =
            n == 1 ? fmt::format("{}_{}.log", name, stamp) : fmt::format("{}_{}_{}.log", name, stamp, n);
        std::filesystem::path path = dir / file;
        // O_EXCL makes the check and the creation one step, so two sessions with the same name and
        // second get different files. The caller owns the returned descriptor.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) return CreatedFile{fd, std::move(path)};
        if (errno != EEXIST) return errf("Could not create session log: {}", errno_text(errno));
    }
    return err("Could not create session log: too many files with the same name");
}

}  // namespace detail

// --- Queue ---

LogChannel log_channel() {
    auto queue = std::make_shared<detail::LogQueue>();
    return LogChannel{LogSender(queue), LogReceiver(queue)};
}

LogSender& LogSender::operator=(LogSender&& other) noexcept {
    if (this != &other) {
        // The queue held so far is closed first; otherwise its receiver could sleep forever.
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

LogSender::~LogSender() { close(); }

void LogSender::close() {
    if (!queue_) return;
    // The flag is set before wake changes, so a receiver woken by the change sees it. Dropping
    // queue_ at the end makes a second close() do nothing.
    queue_->sender_closed.store(true, std::memory_order_release);
    queue_->wake.fetch_add(1, std::memory_order_release);
    queue_->wake.notify_one();
    queue_.reset();
}

// For one producer thread only, and it never blocks. On full or closed nothing has been queued.
SendResult LogSender::try_send(LogMsg msg) {
    if (!queue_ || queue_->receiver_gone.load(std::memory_order_acquire)) return SendResult::closed;
    detail::LogQueue& q = *queue_;
    const std::uint64_t t = q.tail.load(std::memory_order_relaxed);
    if (t - q.head.load(std::memory_order_acquire) >= queue_capacity) return SendResult::full;
    const std::size_t bytes = msg.bytes.size();
    if (bytes > 0) {
        const std::size_t queued = q.queued_bytes.load(std::memory_order_acquire);
        // A message larger than the whole budget is still accepted when no bytes are queued, or it
        // could never be sent. Messages without bytes are limited by the slots alone.
        if (queued > 0 && queued + bytes > queue_budget_bytes) return SendResult::full;
        // Counted before tail is published, so that pop() can't subtract these bytes before they
        // were added.
        q.queued_bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    q.slots[t % queue_capacity] = std::move(msg);
    q.tail.store(t + 1, std::memory_order_release);
    q.wake.fetch_add(1, std::memory_order_release);
    q.wake.notify_one();
    return SendResult::sent;
}

LogReceiver::~LogReceiver() {
    if (queue_) queue_->receiver_gone.store(true, std::memory_order_release);
}

std::optional<LogMsg> LogReceiver::try_receive() { return queue_->pop(); }

std::optional<LogMsg> LogReceiver::receive() {
    detail::LogQueue& q = *queue_;
    for (;;) {
        // wake is read before looking into the queue: a message published after an empty pop()
        // changes it, and wait() then returns at once instead of missing the message.
        const std::uint32_t seen = q.wake.load(std::memory_order_acquire);
        if (auto msg = q.pop()) return msg;
        // One more pop() is needed, since a message may have been published between the failed one
        // and the close. An empty result therefore means that everything was received.
        if (q.sender_closed.load(std::memory_order_acquire)) return q.pop();
        q.wake.wait(seen, std::memory_order_acquire);
    }
}

// --- Producer ---

SessionLog::SessionLog(LogSender sender, LogRef ref)
    : sender_(std::move(sender)), ref_(std::move(ref)), pending_(std::make_unique<Pending>()) {}

// True when nothing is left waiting, so the caller may send its own message. The dropped notice
// goes first, then the width.
bool SessionLog::send_pending() {
    const std::uint64_t dropped = pending_->dropped.load(std::memory_order_acquire);
    if (dropped > 0) {
        if (sender_.try_send(LogMsg::dropped(dropped)) != SendResult::sent) return false;
        // Bytes dropped meanwhile stay counted for the next notice.
        pending_->dropped.fetch_sub(dropped, std::memory_order_acq_rel);
    }
    std::uint32_t width = pending_->width.load(std::memory_order_acquire);
    // 0 stands for no width waiting.
    if (width == 0) return true;
    if (sender_.try_send(LogMsg::resize(static_cast<std::uint16_t>(width))) != SendResult::sent) {
        return false;
    }
    // Only clear it when no newer width was stored meanwhile.
    pending_->width.compare_exchange_strong(width, 0, std::memory_order_acq_rel);
    return true;
}

void SessionLog::write(std::span<const std::uint8_t> bytes) {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SessionLog::write(std::string_view bytes) {
    if (bytes.empty()) return;
    // Data never overtakes an undelivered notice.
    if (!send_pending()) {
        pending_->dropped.fetch_add(bytes.size(), std::memory_order_acq_rel);
        return;
    }
    // The bytes are copied, so the caller may reuse its buffer at once. A closed queue is not
    // counted, as no notice could reach a writer that is gone.
    if (sender_.try_send(LogMsg::data(std::string(bytes))) == SendResult::full) {
        pending_->dropped.fetch_add(bytes.size(), std::memory_order_acq_rel);
    }
}

void SessionLog::resize(std::uint32_t cols) {
    const std::uint32_t width = std::min<std::uint32_t>(cols, 65535);
    if (send_pending() && sender_.try_send(LogMsg::resize(static_cast<std::uint16_t>(width))) ==
                              SendResult::sent) {
        return;
    }
    // A later width replaces one still waiting, so only the newest is delivered, with the next
    // call that gets through.
    pending_->width.store(width, std::memory_order_release);
}

// --- Writer ---

void run_writer(int fd, std::uint16_t width, LogReceiver receiver) {
    // Takes over fd and closes it on every way out, also by an exception. Declared before the
    // buffer, it outlives it.
    Fd file(fd);
    WriteBuffer buffer(file.get());
    VtParser parser;
    LineLog lines(width);

    auto move_out = [&] {
        if (lines.out().empty()) return;
        buffer.write(lines.out());
        lines.out().clear();
    };
    auto handle = [&](LogMsg& msg) {
        switch (msg.kind) {
        case LogMsg::Data:
            parser.advance(msg.bytes, lines);
            break;
        case LogMsg::Resize:
            lines.set_width(static_cast<std::uint16_t>(msg.value));
            break;
        case LogMsg::Dropped:
            lines.append_finished(fmt::format("[session log: {} bytes dropped, disk too slow]\n", msg.value));
            break;
        }
        move_out();
    };

    // Sleeps only for the first message, then takes all that is already queued. Flushing once the
    // queue is empty lets a burst share its writes, yet leaves no finished text in memory while
    // waiting.
    while (auto msg = receiver.receive()) {
        handle(*msg);
        while (auto more = receiver.try_receive()) handle(*more);
        buffer.flush();
    }
    // A last line without a line feed, such as a prompt, is still kept. On the alternate screen
    // the marker line already stands for the output.
    if (!lines.alt_screen() && !lines.line_is_blank()) lines.commit();
    move_out();
    buffer.write(fmt::format("\n=== Session ended {} ===\n", now_stamp(file_stamp_pattern)));
    buffer.flush();
}

std::string now_stamp(std::string_view pattern) { return detail::format_stamp(pattern, std::time(nullptr)); }

Result<SessionLog> start_log(const std::filesystem::path& dir, const std::optional<LogRef>& previous,
                             const LogSessionInfo& info, std::uint16_t cols) {
    // Without a usable previous file a new one is started; only a new file gets the header.
    int fd = previous ? continue_previous(dir, *previous) : -1;
    LogRef ref;
    if (fd >= 0) {
        ref = *previous;
    } else {
        TARNOWICK_TRY(detail::CreatedFile created,
                      detail::create_log_file(dir, detail::safe_name(info.name), now_stamp(name_stamp_pattern)));
        fd = created.fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Saved first, because close() may change errno.
            const int error = errno;
            ::close(fd);
            return errf("Could not create session log: {}", errno_text(error));
        }
        // Device and inode let a later start_log() check that the path still leads to this file.
        ref = LogRef{created.path.string(), static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)};
        if (!write_all(fd, header_text(info, now_stamp(file_stamp_pattern)))) {
            const int error = errno;
            ::close(fd);
            return errf("Could not write session log: {}", errno_text(error));
        }
    }

    LogChannel channel = log_channel();
    try {
        // Once the thread has started, it owns fd and the receiver. If it can't start, fd still
        // belongs to this function and is closed below.
        std::thread writer([fd, cols, receiver = std::move(channel.receiver)]() mutable {
            ::pthread_setname_np(::pthread_self(), "session-log");
            // An exception that left the thread function would end the whole program.
            try {
                run_writer(fd, cols, std::move(receiver));
            } catch (...) {
                // Out of memory on the writer: the log ends here, the terminal goes on.
            }
        });
        // Nobody joins the writer; it finishes by itself after the returned SessionLog closes its
        // sender.
        writer.detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        return errf("Could not start the session log writer: {}", e.code().message());
    }
    return SessionLog(std::move(channel.sender), std::move(ref));
}

}  // namespace tarnowick::session_log

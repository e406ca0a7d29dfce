#include "sftp_download/sftp_download.hpp"

#include "runtime/notify.hpp"
#include "sftp/codec.hpp"

#include <asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

// g++ 12 takes asio's coroutine frames, allocated by asio's own operator new, for memory
// from aligned_alloc released with operator delete; the pair is asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnowick::sftp_download {

namespace {

// Starts one client task on the command pool; the caller (a download worker of the
// blocking pool, never a pool thread itself) may block on the future.
template <typename T>
std::future<T> start(runtime::Task<T> task) {
    return asio::co_spawn(runtime::executor(), std::move(task), asio::use_future);
}

template <typename T>
T wait_for(runtime::Task<T> task) {
    return start(std::move(task)).get();
}

// Bytes read ahead of the worker beyond what the client keeps in flight: enough to cover
// a deflate of one buffer, small beside the per-file limit.
constexpr std::size_t queued_limit_bytes = 2 * 1024 * 1024;

// What the pump hands to the worker.
struct Stream {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    std::optional<Error> failed;
    bool ended = false;
    std::atomic<bool> stopped{false};
    runtime::Notify room;

    void push(std::string chunk) {
        {
            std::lock_guard lock(mutex);
            queued += chunk.size();
            chunks.push_back(std::move(chunk));
        }
        ready.notify_one();
    }
    void end(std::optional<Error> error) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            failed = std::move(error);
            ended = true;
        }
        ready.notify_one();
    }
    bool has_room() {
        std::lock_guard lock(mutex);
        return queued < queued_limit_bytes;
    }
};

// The answer of a request started beside another one.
struct Later {
    std::mutex mutex;
    std::optional<Result<std::string>> value;
    runtime::Notify done;

    runtime::Task<Result<std::string>> take() {
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (value) co_return std::move(*value);
            }
            (void)co_await done.wait();
        }
    }
};

runtime::Task<void> read_into(sftp::ClientRef client, std::string handle, std::uint64_t offset, std::uint32_t length,
                              std::shared_ptr<Later> later) {
    auto got = co_await client->read(std::move(handle), offset, length);
    {
        std::lock_guard lock(later->mutex);
        later->value = std::move(got);
    }
    later->done.notify();
}

// Reads the file into the stream until its end, an error, or the worker gives up. A file
// that fits one READ is asked for together with the end of file behind it, so that it
// costs one round trip, not two.
runtime::Task<void> pump(std::shared_ptr<Stream> stream, sftp::ClientRef client, sftp::RemoteFile file,
                         std::uint64_t expected) {
    // However the pump ends (an exception included), the worker must not wait for it forever.
    struct EndGuard {
        Stream& stream;
        ~EndGuard() { stream.end(err("I/O: read stopped")); }
    } guard{*stream};
    std::uint64_t offset = 0;
    const auto chunk = static_cast<std::uint32_t>(client->read_bytes());
    if (expected < chunk) {
        auto tail = std::make_shared<Later>();
        runtime::spawn(read_into(client, file.handle(), expected, chunk, tail));
        auto head = co_await client->read(file.handle(), 0, chunk);
        auto tail_read = co_await tail->take();
        if (!head.ok()) {
            stream->end(std::move(head).error_value());
            co_return;
        }
        offset = head.value().size();
        const bool whole = offset == expected && tail_read.ok() && tail_read.value().empty();
        if (offset > 0) stream->push(std::move(head).value());
        if (whole || offset == 0) {
            stream->end(std::nullopt);
            co_return;
        }
    }
    sftp::FileReader reader(client, file.handle(), offset);
    for (;;) {
        while (!stream->stopped.load() && !stream->has_room()) (void)co_await stream->room.wait();
        if (stream->stopped.load()) co_return;
        auto next = co_await reader.next();
        if (!next.ok()) {
            stream->end(std::move(next).error_value());
            co_return;
        }
        if (next.value().empty()) {
            stream->end(std::nullopt);
            co_return;
        }
        stream->push(std::move(next).value());
    }
}

// The worker's side of a stream: dropping it tells the pump to stop.
class StreamHandle {
public:
    StreamHandle() = default;
    explicit StreamHandle(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    StreamHandle(StreamHandle&&) noexcept = default;
    StreamHandle& operator=(StreamHandle&& other) noexcept {
        stop();
        stream_ = std::move(other.stream_);
        return *this;
    }
    ~StreamHandle() { stop(); }
    Stream& operator*() const { return *stream_; }
    Stream* operator->() const { return stream_.get(); }

private:
    void stop() {
        if (!stream_) return;
        stream_->stopped.store(true);
        stream_->room.notify();
    }
    std::shared_ptr<Stream> stream_;
};

StreamHandle start_stream(sftp::ClientRef client, sftp::RemoteFile file, std::uint64_t expected) {
    auto stream = std::make_shared<Stream>();
    runtime::spawn(pump(stream, std::move(client), std::move(file), expected));
    return StreamHandle(std::move(stream));
}

class SftpReader : public RemoteReader {
public:
    explicit SftpReader(StreamHandle stream) : stream_(std::move(stream)) {}

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        if (at_ == current_.size()) {
            std::unique_lock lock(stream_->mutex);
            stream_->ready.wait(lock, [&] { return !stream_->chunks.empty() || stream_->ended; });
            if (stream_->chunks.empty()) {
                if (stream_->failed) return *stream_->failed;
                return std::size_t{0};
            }
            current_ = std::move(stream_->chunks.front());
            stream_->chunks.pop_front();
            stream_->queued -= current_.size();
            at_ = 0;
            lock.unlock();
            stream_->room.notify();
        }
        std::size_t n = std::min(size, current_.size() - at_);
        std::copy_n(current_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    StreamHandle stream_;
    std::string current_;
    std::size_t at_ = 0;
};

bool is_small_file(const sftp::Attributes& attrs, std::size_t read_bytes) {
    return attrs.permissions && (*attrs.permissions & sftp::type_mask) == sftp::type_regular &&
           attrs.size.value_or(0) < read_bytes;
}

}  // namespace

// What was asked ahead for one path: its LSTAT and, for a small file that is about to be
// copied, the file opened and its bytes on their way.
struct SftpRemote::Ahead {
    Result<sftp::Attributes> attrs;
    std::optional<Result<StreamHandle>> opened;
};

namespace {

runtime::Task<SftpRemote::Ahead> ask_ahead(sftp::ClientRef client, std::string path, bool opening) {
    // g++ 12: an aggregate built around a co_await is destroyed twice; build it after.
    auto attrs = co_await client->lstat(path);
    SftpRemote::Ahead out;
    out.attrs = std::move(attrs);
    if (!opening || !out.attrs.ok() || !is_small_file(out.attrs.value(), client->read_bytes())) co_return out;
    const auto size = out.attrs.value().size.value_or(0);
    auto file = co_await client->open(path, sftp::open_flag::read);
    if (!file.ok()) {
        out.opened.emplace(std::move(file).error_value());
    } else {
        out.opened.emplace(start_stream(client, std::move(file).value(), size));
    }
    co_return out;
}

}  // namespace

struct SftpRemote::State {
    std::map<std::string, std::future<Ahead>> asked;
    // The open that came with the last kind() answer, for the open() right after it.
    std::optional<std::pair<std::string, Result<StreamHandle>>> opened;
    std::string inspected_path;
    std::uint64_t inspected_size = 0;
};

SftpRemote::SftpRemote(sftp::ClientRef client) : client_(std::move(client)), state_(std::make_unique<State>()) {}

SftpRemote::~SftpRemote() = default;

void SftpRemote::expect_kinds(const std::vector<std::string>& paths, bool opening) {
    for (const auto& path : paths) {
        if (!state_->asked.contains(path)) state_->asked.emplace(path, start(ask_ahead(client_, path, opening)));
    }
}

Result<std::pair<RemoteKind, std::uint64_t>> SftpRemote::kind(const std::string& path) {
    Result<sftp::Attributes> attrs;
    state_->opened.reset();
    if (auto it = state_->asked.find(path); it != state_->asked.end()) {
        auto ahead = it->second.get();
        state_->asked.erase(it);
        attrs = std::move(ahead.attrs);
        if (ahead.opened) state_->opened.emplace(path, std::move(*ahead.opened));
    } else {
        attrs = wait_for(client_->lstat(path));
    }
    if (!attrs.ok()) return errf("Cannot inspect {}: {}", path, attrs.error());
    const auto& a = attrs.value();
    if (!a.permissions) return errf("Unsupported remote file type: {}", path);
    RemoteKind kind;
    switch ((*a.permissions >> 12) & 0xF) {
    case 0x8: kind = RemoteKind::File; break;
    case 0x4: kind = RemoteKind::Directory; break;
    case 0xA: kind = RemoteKind::Symlink; break;
    case 0x1:
    case 0x2:
    case 0x6:
    case 0xC: kind = RemoteKind::Other; break;
    default: return errf("Unsupported remote file type: {}", path);
    }
    state_->inspected_path = path;
    state_->inspected_size = a.size.value_or(0);
    return std::pair(kind, state_->inspected_size);
}

Result<std::vector<std::string>> SftpRemote::list(const std::string& path) {
    auto listed = wait_for(client_->list_dir(path, max_walk_entries));
    if (!listed.ok()) {
        if (listed.error() == too_many_entries_text) return std::move(listed).error_value();
        return errf("Cannot list {}: {}", path, listed.error());
    }
    std::vector<std::string> names;
    names.reserve(listed.value().size());
    for (auto& entry : listed.value()) {
        if (entry.filename == "." || entry.filename == "..") continue;
        names.push_back(std::move(entry.filename));
    }
    return names;
}

Result<std::unique_ptr<RemoteReader>> SftpRemote::open(const std::string& path) {
    if (state_->opened && state_->opened->first == path) {
        auto opened = std::move(state_->opened->second);
        state_->opened.reset();
        if (!opened.ok()) return errf("Cannot open {}: {}", path, opened.error());
        return std::unique_ptr<RemoteReader>(new SftpReader(std::move(opened).value()));
    }
    auto opened = wait_for(client_->open(path, sftp::open_flag::read));
    if (!opened.ok()) return errf("Cannot open {}: {}", path, opened.error());
    // The download inspects a file just before it opens it; a size from any other path
    // says nothing about this one.
    const std::uint64_t expected = path == state_->inspected_path ? state_->inspected_size : std::numeric_limits<std::uint64_t>::max();
    return std::unique_ptr<RemoteReader>(new SftpReader(start_stream(client_, std::move(opened).value(), expected)));
}

}  // namespace tarnowick::sftp_download

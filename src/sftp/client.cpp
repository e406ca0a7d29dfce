/*
 * Runs an SFTP session over a Transport so that many requests can be under way at once. Client
 * encodes a request and gives it to a shared Core, which files a Ticket under the request id and
 * queues the packet. A writer task batches queued packets into the pipe, a reader task matches
 * replies to tickets, and a timer task expires those left unanswered. These tasks and the callers
 * share Core's tables under one mutex, and tickets that may have a waiter are completed after it
 * is released. FileReader and FileWriter build on this by keeping a window of READs or WRITEs in
 * flight.
 */
#include "sftp/client.hpp"

#include "runtime/notify.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace tarnowick::sftp {

namespace detail {

using Clock = std::chrono::steady_clock;

// One reply awaited: the core completes it, one consumer waits for it. The payload is the
// whole reply packet; the waiting side decodes it.
class Ticket {
public:
    // The first completion wins and later ones are dropped, so a reply and a shutdown may race for
    // the same ticket. If nobody waits yet, the payload is kept in value_ for wait to pick up.
    void complete(Result<std::string> payload) {
        std::unique_lock lock(mutex_);
        if (done_) return;
        done_ = true;
        if (waiter_) {
            auto waiter = std::move(*waiter_);
            waiter_.reset();
            // Unlocked first, so that whatever the completion runs does not meet this mutex held.
            lock.unlock();
            waiter.complete(std::move(payload));
            return;
        }
        value_ = std::move(payload);
    }

    // To be called once per ticket: the value is moved out while done_ stays set, so a second wait
    // would find nothing and never be completed.
    runtime::Task<Result<std::string>> wait() {
        co_return co_await runtime::async_op<Result<std::string>>([this](runtime::Completion<Result<std::string>> done) {
            std::unique_lock lock(mutex_);
            if (value_) {
                auto value = std::move(*value_);
                value_.reset();
                lock.unlock();
                done.complete(std::move(value));
                return;
            }
            // The check of value_ and the storing of the waiter share one lock, so a completion
            // cannot slip between them unseen.
            waiter_ = std::move(done);
        });
    }

private:
    std::mutex mutex_;
    bool done_ = false;
    std::optional<Result<std::string>> value_;
    std::optional<runtime::Completion<Result<std::string>>> waiter_;
};

namespace {
// The ids INIT's VERSION reply is filed under; requests never get it.
constexpr std::uint32_t version_id = 0;
// One hand-over to the pipe: each costs two thread hops to the connection's owner and
// back, during which nothing more is handed over, so on a busy machine 256 KiB batches
// kept uploads near 0.8x OpenSSH's sftp on loopback; 512 KiB brought them to par. Small
// enough that a metadata request queued meanwhile waits for little.
constexpr std::size_t batch_limit_bytes = 512 * 1024;
}  // namespace

// State of one session, held by shared_ptr from the Client and from each of the three tasks, so it
// outlives the Client until the tasks have ended. The mutex guards the tables, counters and
// options; pipe calls and wake-ups happen outside it.
struct Core {
    using Deadlines = std::multimap<Clock::time_point, std::uint32_t>;

    // A request from send until its reply, its expiry or shutdown. While handed is false the
    // packet still sits in a queue, its cost is not part of data_in_flight, and deadline is
    // deadlines.end().
    struct Pending {
        std::shared_ptr<Ticket> ticket;
        std::size_t cost = 0;
        bool handed = false;
        Deadlines::iterator deadline;
    };
    // The packet waiting its turn. Its id leads back to the Pending entry, which holds the ticket.
    struct Queued {
        std::uint32_t id;
        std::string packet;
        std::size_t cost;
    };

    Core(std::unique_ptr<Transport> transport, ClientOptions options)
        : transport(std::move(transport)), options(options) {}

    std::unique_ptr<Transport> transport;
    ClientOptions options;

    mutable std::mutex mutex;
    bool closed = false;
    std::string closed_text;
    std::uint32_t next_id = 1;
    std::unordered_map<std::uint32_t, Pending> pending;
    std::deque<Queued> control;
    std::deque<Queued> bulk;
    // Sum of the costs of handed requests that are still unanswered; session_data_window limits
    // it.
    std::size_t data_in_flight = 0;
    // Ordered by time so the timer looks only at the front. It is a multimap because all requests
    // of one batch share the same time point.
    Deadlines deadlines;
    // Set while the writer waits for the pipe to take a batch. A pipe that takes nothing
    // for a whole request time-out is stuck: what waits behind it could never be handed
    // over, so the session ends.
    std::optional<Clock::time_point> writing_since;
    ClientStats stats;

    runtime::Notify writer_wake;
    runtime::Notify timer_wake;

    // Queues a request. `bulk_data` requests (READ, WRITE) wait for room in the session's
    // data window; the others go out first.
    std::shared_ptr<Ticket> send(std::string packet, std::size_t cost, bool bulk_data, bool has_id = true) {
        auto ticket = std::make_shared<Ticket>();
        {
            std::lock_guard lock(mutex);
            if (closed) {
                // The caller gets a ticket even on a closed session, one that already holds the
                // error, so failure shows up in a single place: the wait.
                ticket->complete(err(closed_text));
                return ticket;
            }
            std::uint32_t id = version_id;
            if (has_id) {
                // The counter may wrap: after 4294967295 comes 0, which is skipped as version_id,
                // and then 1, which is skipped too if that old request is still pending.
                do {
                    id = next_id++;
                } while (id == version_id || pending.contains(id));
                // The encoders are called with id 0 as a placeholder; the real id is written into
                // the packet here, once it is known to be free.
                set_request_id(packet, id);
            }
            // No deadline yet: time spent in the queue does not count against the request.
            pending.emplace(id, Pending{ticket, cost, false, deadlines.end()});
            ++stats.requests;
            (bulk_data ? bulk : control).push_back(Queued{id, std::move(packet), cost});
        }
        writer_wake.notify();
        return ticket;
    }

    // Fails every waiting request with fail_text, later ones with later_text, and ends the
    // pipe. Only the first call acts.
    void shutdown(const std::string& fail_text, const std::string& later_text) {
        std::vector<std::shared_ptr<Ticket>> waiting;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            closed_text = later_text;
            // The tickets are moved out under the lock and completed after it, since a woken
            // consumer may call send again, which takes the same mutex. By then closed is set, so
            // such a send gets later_text.
            for (auto& [id, p] : pending) waiting.push_back(std::move(p.ticket));
            pending.clear();
            control.clear();
            bulk.clear();
            deadlines.clear();
            data_in_flight = 0;
        }
        transport->close();
        // Both tasks may be asleep with nothing due; woken, they see closed and end.
        writer_wake.notify();
        timer_wake.notify();
        for (auto& ticket : waiting) ticket->complete(err(fail_text));
    }
    void shutdown(const std::string& text) { shutdown(text, text); }

    bool is_closed() const {
        std::lock_guard lock(mutex);
        return closed;
    }

    // Takes a request off the pending table (its reply came or it expired), giving its
    // data cost back. Called with the mutex held.
    std::shared_ptr<Ticket> take_locked(std::unordered_map<std::uint32_t, Pending>::iterator it, bool& released) {
        auto ticket = std::move(it->second.ticket);
        // Only a handed request has charged the window and set a deadline, so only then is there
        // something to undo.
        if (it->second.handed) {
            if (it->second.cost > 0) {
                // The min keeps the unsigned counter from wrapping below zero.
                data_in_flight -= std::min(data_in_flight, it->second.cost);
                released = true;
            }
            if (it->second.deadline != deadlines.end()) deadlines.erase(it->second.deadline);
        }
        pending.erase(it);
        return ticket;
    }

    // Routes one reply packet to its ticket. The payload is moved on whole; decoding is left to
    // the consumer, so a large DATA reply does not hold up the reader.
    void dispatch(std::string payload) {
        auto header = read_header(payload);
        if (!header.ok()) return;  // nothing to route it by
        // A VERSION reply carries the protocol version where other replies carry their id, so it
        // is matched by its type.
        std::uint32_t id = header.value().type == packet_type::version ? version_id : header.value().id;
        std::shared_ptr<Ticket> ticket;
        bool released = false;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(id);
            // A late reply to a request that expired.
            if (it == pending.end() || !it->second.handed) return;
            ticket = take_locked(it, released);
        }
        // Room in the data window may let the writer send bulk requests it had held back.
        if (released) writer_wake.notify();
        ticket->complete(std::move(payload));
    }

    // Hands one request to the batch. Called with the mutex held.
    void hand_locked(Queued& queued, std::string& batch, Clock::time_point now) {
        auto it = pending.find(queued.id);
        if (it == pending.end()) return;
        it->second.handed = true;
        // The time-out runs from the hand-over. With a time-out of 10 s, a READ queued at 0 s that
        // waits until 5 s for room in the window expires at 15 s.
        it->second.deadline = deadlines.emplace(now + options.request_timeout, queued.id);
        batch += queued.packet;
    }

    // Each pass builds one batch under the lock, writes it without the lock, and only then looks
    // at the queues again. Requests queued during a write therefore travel together in the next
    // batch.
    static runtime::Task<void> run_writer(std::shared_ptr<Core> self) {
        for (;;) {
            std::string batch;
            {
                std::lock_guard lock(self->mutex);
                if (self->closed) co_return;
                auto now = Clock::now();
                // Metadata requests are taken first and in full, with no regard to the batch limit
                // or the data window, so bulk transfers cannot starve them.
                while (!self->control.empty()) {
                    // Records how much unanswered data was already handed over when a metadata
                    // request got its turn.
                    self->stats.peak_data_ahead_of_metadata =
                        std::max(self->stats.peak_data_ahead_of_metadata, self->data_in_flight);
                    self->hand_locked(self->control.front(), batch, now);
                    self->control.pop_front();
                }
                const auto window = self->options.session_data_window;
                // The size is tested before a packet is added, so a batch can pass the limit by
                // one packet: at 500 KiB it still takes a 32 KiB one and goes out at 532 KiB.
                while (!self->bulk.empty() && batch.size() < batch_limit_bytes) {
                    auto& next = self->bulk.front();
                    // With a window of 100 and 70 in flight, a request costing 40 waits until 60
                    // or less is in flight. Later, smaller requests do not overtake it. When
                    // nothing is in flight any request may go, or one larger than the window would
                    // wait for ever.
                    if (self->data_in_flight > 0 && self->data_in_flight + next.cost > window) break;
                    self->data_in_flight += next.cost;
                    self->stats.peak_data_in_flight = std::max(self->stats.peak_data_in_flight, self->data_in_flight);
                    self->hand_locked(next, batch, now);
                    self->bulk.pop_front();
                }
            }
            // Nothing may go now. send, a reply or expiry that frees window room, and shutdown
            // each notify writer_wake.
            if (batch.empty()) {
                auto woken = co_await self->writer_wake.wait();
                if (!woken.ok()) co_return;
                continue;
            }
            {
                std::lock_guard lock(self->mutex);
                self->writing_since = Clock::now();
            }
            // The batch brought new deadlines and writing_since was set; the timer may be asleep
            // without either, so it has to work out its next wake-up again.
            self->timer_wake.notify();
            auto written = co_await self->transport->write(std::move(batch));
            {
                std::lock_guard lock(self->mutex);
                self->writing_since.reset();
            }
            if (!written.ok()) {
                self->shutdown("I/O: " + written.error());
                co_return;
            }
        }
    }

    // Owns the framing state, so chunks may end anywhere in a packet. One chunk can complete
    // several packets, and the inner loop dispatches them all before the next read.
    static runtime::Task<void> run_reader(std::shared_ptr<Core> self) {
        PacketReader frames;
        for (;;) {
            auto chunk = co_await self->transport->read();
            if (!chunk.ok()) {
                self->shutdown("I/O: " + chunk.error());
                co_return;
            }
            frames.feed(chunk.value());
            for (;;) {
                auto next = frames.next();
                if (!next.ok()) {
                    // The stream cannot be framed any more: the session is over.
                    self->shutdown(next.error(), "I/O: channel closed");
                    co_return;
                }
                // No whole packet is left in the buffer; more bytes are needed.
                if (!next.value()) break;
                self->dispatch(std::move(*next.value()));
            }
        }
    }

    // Each pass collects what is due under the lock, completes it outside, then sleeps until the
    // earliest time still ahead or until the writer reports a change.
    static runtime::Task<void> run_timer(std::shared_ptr<Core> self) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            std::vector<std::shared_ptr<Ticket>> expired;
            std::optional<Clock::time_point> next;
            bool released = false;
            bool stuck = false;
            {
                std::lock_guard lock(self->mutex);
                if (self->closed) co_return;
                auto now = Clock::now();
                // With a write under way, the moment it would count as stuck is also a time to
                // wake for.
                if (self->writing_since) {
                    auto limit = *self->writing_since + self->options.request_timeout;
                    stuck = limit <= now;
                    next = limit;
                }
                while (!self->deadlines.empty() && self->deadlines.begin()->first <= now) {
                    auto it = self->pending.find(self->deadlines.begin()->second);
                    if (it == self->pending.end()) {
                        self->deadlines.erase(self->deadlines.begin());
                        continue;
                    }
                    // take_locked erases this deadline as well, which is what moves the loop on to
                    // the next one. The id leaves the table, so a reply that comes later is
                    // dropped by dispatch.
                    expired.push_back(self->take_locked(it, released));
                }
                if (!self->deadlines.empty()) {
                    // The earlier of the write limit and the first request deadline.
                    next = next ? std::min(*next, self->deadlines.begin()->first) : self->deadlines.begin()->first;
                }
            }
            if (released) self->writer_wake.notify();
            for (auto& ticket : expired) ticket->complete(err("Timeout"));
            if (stuck) {
                self->shutdown("Timeout", "I/O: channel closed");
                co_return;
            }
            // Nothing is in flight and no write is under way, so there is no time to wait for.
            if (!next) {
                auto woken = co_await self->timer_wake.wait();
                if (!woken.ok()) co_return;
                continue;
            }
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(ex, *next);
            std::error_code ec;
            // A wake-up lost to the timer costs nothing: the deadlines are looked at again.
            co_await (self->timer_wake.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        }
    }
};

}  // namespace detail

namespace {

using detail::Ticket;

// Joins the two ways of getting no reply, a failed ticket and an undecodable packet, into one
// error for the expect functions.
Result<Reply> reply_of(Result<std::string> payload) {
    if (!payload.ok()) return std::move(payload).error_value();
    return decode_reply(payload.value());
}

// For requests answered by a bare status. A reply of another kind is an error even though the
// server did answer.
Result<void> expect_ok(Result<Reply> reply) {
    if (!reply.ok()) return std::move(reply).error_value();
    if (auto* status = std::get_if<StatusReply>(&reply.value())) {
        if (status->code == status_code::ok) return {};
        return err(status_text(*status));
    }
    return err("Unexpected packet");
}

// The reply as T, or the error a status reply stands for.
template <typename T>
Result<T> expect(Result<Reply> reply) {
    if (!reply.ok()) return std::move(reply).error_value();
    if (auto* value = std::get_if<T>(&reply.value())) return std::move(*value);
    if (auto* status = std::get_if<StatusReply>(&reply.value())) {
        // A status of ok where a T was due carries no value, so it falls through to the unexpected
        // packet error.
        if (status->code != status_code::ok) return err(status_text(*status));
    }
    return err("Unexpected packet");
}

// End of file arrives as a status that is not ok, so callers must test for it before expect turns
// it into an error. A failed reply is not an end.
bool is_eof(const Result<Reply>& reply) {
    if (!reply.ok()) return false;
    auto* status = std::get_if<StatusReply>(&reply.value());
    return status && status->code == status_code::eof;
}

// An empty string stands for the end of the file; FileReader::next relies on that.
Result<std::string> expect_data(Result<Reply> reply) {
    if (is_eof(reply)) return std::string();
    TARNOWICK_TRY(auto data, expect<DataReply>(std::move(reply)));
    return std::move(data.data);
}

// Closes the core of a start that did not get as far as a Client.
struct CloseUnlessKept {
    std::shared_ptr<detail::Core> core;
    bool kept = false;
    ~CloseUnlessKept() {
        if (!kept) core->shutdown("I/O: channel closed");
    }
};

// A server limit of 0 means none was stated. With ours 100 and fallback 32, a server value of 0
// gives 32, 64 gives 64 and 500 gives 100. The result is at least 1, so loops that advance by it
// make progress.
std::size_t chunk_size(std::size_t ours, std::uint64_t server, std::size_t fallback) {
    std::size_t size = server > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(server, ours))
                                  : std::min(ours, fallback);
    return std::max<std::size_t>(size, 1);
}

}  // namespace

// ---- Client ----

Client::Client(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

// The tasks hold the core themselves, so letting go of core_ would not stop them; the shutdown
// does.
Client::~Client() { core_->shutdown("I/O: channel closed"); }

runtime::Task<Result<std::shared_ptr<Client>>> Client::start(std::unique_ptr<Transport> transport,
                                                             ClientOptions options) {
    auto core = std::make_shared<detail::Core>(std::move(transport), options);
    // From here until kept is set, every early return shuts the core down and so ends the tasks
    // spawned below.
    CloseUnlessKept guard{core};
    runtime::spawn(detail::Core::run_reader(core));
    runtime::spawn(detail::Core::run_writer(core));
    runtime::spawn(detail::Core::run_timer(core));

    // INIT has no request id. It is filed under version_id, where dispatch looks for the VERSION
    // reply.
    auto init = core->send(encode_init(3), 0, false, /*has_id=*/false);
    auto payload = co_await init->wait();
    if (!payload.ok()) co_return std::move(payload).error_value();
    TARNOWICK_CO_TRY(auto version, decode_version(payload.value()));
    if (version.version < 3) co_return errf("Operation unsupported: the server speaks SFTP version {}", version.version);

    std::shared_ptr<Client> client(new Client(core));
    // The Client's destructor now takes over the duty of closing the core.
    guard.kept = true;
    client->version_ = version.version;
    for (auto& [name, data] : version.extensions) client->extensions_.emplace(name, data);

    ServerLimits limits;
    if (client->extensions_.contains("limits@openssh.com")) {
        auto asked = core->send(encode_extended(0, "limits@openssh.com", ""), 0, false);
        auto reply = expect<ExtendedReply>(reply_of(co_await asked->wait()));
        if (reply.ok()) {
            if (auto decoded = decode_limits(reply.value().data); decoded.ok()) limits = decoded.value();
        } else if (client->is_closed()) {
            // Only a dead session ends the start here. A server that refuses the question, or
            // whose answer cannot be decoded, leaves limits at its defaults.
            co_return std::move(reply).error_value();
        }
    }
    // A DATA reply adds 13 bytes to what it carries; a WRITE adds its header and handle.
    std::size_t packet_room = max_packet_bytes - 13;
    client->read_bytes_ = std::min(chunk_size(options.max_read_bytes, limits.max_read_bytes, default_read_bytes),
                                   packet_room);
    client->write_bytes_ = chunk_size(options.max_write_bytes, limits.max_write_bytes, default_write_bytes);
    // The test keeps the unsigned subtraction below from wrapping. Room is left for a handle of
    // 256 bytes: if the overhead came to 300, a packet limit of 1000 would leave 700 bytes for
    // data, and both chunk sizes are cut to that.
    if (limits.max_packet_bytes > write_overhead_bytes(256)) {
        auto room = static_cast<std::size_t>(
            std::min<std::uint64_t>(limits.max_packet_bytes - write_overhead_bytes(256), max_packet_bytes));
        client->write_bytes_ = std::min(client->write_bytes_, room);
        client->read_bytes_ = std::min(client->read_bytes_, room);
    }
    co_return client;
}

void Client::close() { core_->shutdown("I/O: channel closed"); }

bool Client::is_closed() const { return core_->is_closed(); }

// Holds for requests handed over from now on; deadlines already set stay as they are.
void Client::set_request_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(core_->mutex);
    core_->options.request_timeout = timeout;
}

ClientStats Client::stats() const {
    std::lock_guard lock(core_->mutex);
    return core_->stats;
}

// The pattern of the metadata calls: encode with id 0, send with no data cost through the control
// queue, wait, then narrow the reply to the expected kind.
runtime::Task<Result<Attributes>> Client::stat(std::string path) {
    auto ticket = core_->send(encode_path_request(packet_type::stat, 0, path), 0, false);
    auto reply = reply_of(co_await ticket->wait());
    TARNOWICK_CO_TRY(auto attrs, expect<AttrsReply>(std::move(reply)));
    co_return attrs.attrs;
}

runtime::Task<Result<Attributes>> Client::lstat(std::string path) {
    auto ticket = core_->send(encode_path_request(packet_type::lstat, 0, path), 0, false);
    auto reply = reply_of(co_await ticket->wait());
    TARNOWICK_CO_TRY(auto attrs, expect<AttrsReply>(std::move(reply)));
    co_return attrs.attrs;
}

runtime::Task<Result<void>> Client::mkdir(std::string path) {
    auto ticket = core_->send(encode_mkdir(0, path, Attributes{}), 0, false);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

runtime::Task<Result<void>> Client::rmdir(std::string path) {
    auto ticket = core_->send(encode_path_request(packet_type::rmdir, 0, path), 0, false);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

runtime::Task<Result<void>> Client::remove(std::string path) {
    auto ticket = core_->send(encode_path_request(packet_type::remove, 0, path), 0, false);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

runtime::Task<Result<void>> Client::rename(std::string from, std::string to) {
    auto ticket = core_->send(encode_rename(0, from, to), 0, false);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

// Sent without a look at extensions_; a server that refuses it has its status returned as the
// error.
runtime::Task<Result<void>> Client::posix_rename(std::string from, std::string to) {
    auto ticket = core_->send(encode_posix_rename(0, from, to), 0, false);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

runtime::Task<Result<void>> Client::fsetstat(std::string handle, Attributes attrs) {
    auto ticket = core_->send(encode_fsetstat(0, handle, attrs), 0, false);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

// The RemoteFile shares ownership of the Client, so the session stays up as long as an open handle
// needs it. This requires the Client to be held by a shared_ptr, as start creates it.
runtime::Task<Result<RemoteFile>> Client::open(std::string path, std::uint32_t flags) {
    auto ticket = core_->send(encode_open(0, path, flags, Attributes{}), 0, false);
    auto reply = reply_of(co_await ticket->wait());
    TARNOWICK_CO_TRY(auto handle, expect<HandleReply>(std::move(reply)));
    co_return RemoteFile(shared_from_this(), std::move(handle.handle));
}

runtime::Task<Result<RemoteFile>> Client::opendir(std::string path) {
    auto ticket = core_->send(encode_path_request(packet_type::opendir, 0, path), 0, false);
    auto reply = reply_of(co_await ticket->wait());
    TARNOWICK_CO_TRY(auto handle, expect<HandleReply>(std::move(reply)));
    co_return RemoteFile(shared_from_this(), std::move(handle.handle));
}

// An empty optional is the end of the directory; an empty vector is a batch without names, after
// which more may follow.
runtime::Task<Result<std::optional<std::vector<NameEntry>>>> Client::readdir(std::string handle) {
    auto ticket = core_->send(encode_handle_request(packet_type::readdir, 0, handle), 0, false);
    auto reply = reply_of(co_await ticket->wait());
    if (is_eof(reply)) co_return std::optional<std::vector<NameEntry>>();
    TARNOWICK_CO_TRY(auto names, expect<NameReply>(std::move(reply)));
    co_return std::optional<std::vector<NameEntry>>(std::move(names.entries));
}

// One READ, so the result may be shorter than length, and it is empty at the end of the file.
runtime::Task<Result<std::string>> Client::read(std::string handle, std::uint64_t offset, std::uint32_t length) {
    auto ticket = start_read(handle, offset, length);
    co_return expect_data(reply_of(co_await ticket->wait()));
}

// Sends all of data in a single WRITE; splitting by write_bytes is FileWriter's work.
runtime::Task<Result<void>> Client::write(std::string handle, std::uint64_t offset, std::string data) {
    auto ticket = start_write(handle, offset, data);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

runtime::Task<Result<std::vector<NameEntry>>> Client::list_dir(std::string path, std::size_t max_entries) {
    // dir closes its handle when destroyed, so the error returns below need no close of their own.
    TARNOWICK_CO_TRY(auto dir, co_await opendir(std::move(path)));
    // A few READDIRs ahead: each answers with the next batch in the order the server takes
    // them, and once one says the end, the ones after it say the end too.
    constexpr std::size_t readdirs_ahead = 8;
    std::deque<std::shared_ptr<Ticket>> ahead;
    auto ask = [&] { ahead.push_back(core_->send(encode_handle_request(packet_type::readdir, 0, dir.handle()), 0, false)); };
    for (std::size_t i = 0; i < readdirs_ahead; ++i) ask();
    std::vector<NameEntry> entries;
    std::size_t counted = 0;
    for (;;) {
        auto ticket = std::move(ahead.front());
        ahead.pop_front();
        auto reply = reply_of(co_await ticket->wait());
        // The READDIRs still ahead are left unread. Their tickets stay with the core until the
        // replies come or expire.
        if (is_eof(reply)) break;
        auto batch = expect<NameReply>(std::move(reply));
        if (!batch.ok()) co_return std::move(batch).error_value();
        // Replaces the request just answered, so the number ahead stays at readdirs_ahead until
        // the end is seen.
        ask();
        // An empty batch counts as one, so a server that sends them forever is stopped too.
        std::size_t names = 0;
        // The dot entries do not count against the limit, though they are returned. With
        // max_entries 2, a batch of ".", ".." and "a" counts 1, an empty batch brings the count to
        // 2, and one more batch of either kind is refused.
        for (const auto& entry : batch.value().entries) names += entry.filename != "." && entry.filename != "..";
        counted += std::max<std::size_t>(names, 1);
        if (counted > max_entries) co_return err("Directory contains too many entries");
        for (auto& entry : batch.value().entries) entries.push_back(std::move(entry));
    }
    // The listing is complete; a refused CLOSE changes nothing about it.
    (void)co_await dir.close();
    co_return entries;
}

// Charges the window with the bytes asked for, since the reply will carry them. The whole charge
// is given back when the reply comes, even if it is short.
std::shared_ptr<Ticket> Client::start_read(const std::string& handle, std::uint64_t offset, std::uint32_t length) {
    return core_->send(encode_read(0, handle, offset, length), length, true);
}

// The packet built here has its own copy of the bytes, so the caller's buffer need not outlive the
// call.
std::shared_ptr<Ticket> Client::start_write(const std::string& handle, std::uint64_t offset, std::string_view data) {
    return core_->send(encode_write(0, handle, offset, data), data.size(), true);
}

runtime::Task<Result<void>> Client::close_handle(std::string handle) {
    auto ticket = core_->send(encode_handle_request(packet_type::close, 0, handle), 0, false);
    co_return expect_ok(reply_of(co_await ticket->wait()));
}

// Does not suspend, so destructors can use it. The ticket is dropped here, and the core keeps its
// own until the server answers.
void Client::close_handle_detached(const std::string& handle) {
    (void)core_->send(encode_handle_request(packet_type::close, 0, handle), 0, false);
}

// ---- RemoteFile ----

RemoteFile::RemoteFile(std::shared_ptr<Client> client, std::string handle)
    : client_(std::move(client)), handle_(std::move(handle)) {}

// The moved-from object is left with a null client_, which marks it as having nothing to close;
// only one object ever closes a handle.
RemoteFile::RemoteFile(RemoteFile&& other) noexcept
    : client_(std::move(other.client_)), handle_(std::move(other.handle_)) {}

RemoteFile& RemoteFile::operator=(RemoteFile&& other) noexcept {
    if (this != &other) {
        // The handle held so far would otherwise stay open on the server. The self-assignment test
        // above keeps an object from closing its own handle.
        close_detached();
        client_ = std::move(other.client_);
        handle_ = std::move(other.handle_);
    }
    return *this;
}

RemoteFile::~RemoteFile() { close_detached(); }

void RemoteFile::close_detached() noexcept {
    if (!client_) return;
    try {
        client_->close_handle_detached(handle_);
    } catch (...) {
        // Out of memory on the way out: the server frees the handle with the session.
    }
    client_.reset();
}

// Closing twice, or after a move, succeeds and sends nothing.
runtime::Task<Result<void>> RemoteFile::close() {
    if (!client_) co_return Result<void>();
    // client_ is emptied before the wait, so a destructor that runs later does not send a second
    // CLOSE. The local pointer keeps the session up meanwhile.
    auto client = std::move(client_);
    client_.reset();
    co_return co_await client->close_handle(handle_);
}

// ---- FileReader ----

FileReader::FileReader(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset,
                       std::size_t window_bytes, std::optional<std::uint64_t> end)
    : client_(std::move(client)), handle_(std::move(handle)), delivered_(offset), next_offset_(offset),
      window_bytes_(std::max<std::size_t>(window_bytes, 1)), end_(end) {}

// READs still in flight are not cancelled; the core gives their window room back as they are
// answered or expire.
FileReader::~FileReader() = default;

// Tops up slots_, which stay in file order. next_offset_ is where the next new READ starts.
void FileReader::fill() {
    const std::size_t chunk = client_->read_bytes();
    // The window opens as the file proves long: a small file costs a couple of READs, not a
    // window's worth answered with the end of file.
    if (ramp_bytes_ == 0) ramp_bytes_ = 2 * chunk;
    const std::size_t window = std::min(window_bytes_, ramp_bytes_);
    // With no slot left one READ goes out even if the window is smaller than a chunk; otherwise
    // next would take that for the end of the file.
    while (!at_end_ && (slots_.empty() || in_flight_ + chunk <= window)) {
        std::uint64_t length = chunk;
        if (end_) {
            if (next_offset_ >= *end_) break;
            // The last READ stops at end_: with end_ 100, a chunk of 64 and next_offset_ 64, it
            // asks for 36 bytes.
            length = std::min<std::uint64_t>(length, *end_ - next_offset_);
        }
        auto len = static_cast<std::uint32_t>(length);
        slots_.push_back(Slot{next_offset_, len, client_->start_read(handle_, next_offset_, len)});
        next_offset_ += len;
        in_flight_ += len;
    }
}

// Returns the next bytes in file order, or an empty string at the end. Calls must not overlap: the
// front slot is taken off before the wait, and a short read puts its remainder back at the front.
runtime::Task<Result<std::string>> FileReader::next() {
    if (failed_) co_return *failed_;
    fill();
    // Either end_ was reached or an earlier call saw the end, so repeated calls go on returning an
    // empty string.
    if (slots_.empty()) co_return std::string();
    auto slot = std::move(slots_.front());
    slots_.pop_front();
    in_flight_ -= slot.length;
    auto data = expect_data(reply_of(co_await slot.ticket->wait()));
    if (!data.ok()) {
        failed_ = data.error_value();
        // Data past a failed slot would leave a gap, so the later slots are dropped. The error is
        // kept and returned by later calls.
        slots_.clear();
        co_return std::move(data).error_value();
    }
    auto& bytes = data.value();
    // Extra bytes would overlap the range of the next slot.
    if (bytes.size() > slot.length) {
        failed_ = err("Bad message: more data than was asked for");
        slots_.clear();
        co_return *failed_;
    }
    if (bytes.empty()) {
        // The end of the file: what is still in flight lies past it.
        at_end_ = true;
        slots_.clear();
        co_return std::string();
    }
    if (bytes.size() == slot.length) {
        // Each fully answered slot doubles the ramp up to window_bytes_. With chunks of 32 KiB it
        // goes from 64 to 128 to 256 KiB.
        ramp_bytes_ = std::min(window_bytes_, 2 * ramp_bytes_);
    } else {
        // A short read: the rest of this slot is asked for again before anything after it.
        auto got = static_cast<std::uint32_t>(bytes.size());
        auto rest = slot.length - got;
        // If 100 bytes were asked for at offset 0 and 60 came, a READ of 40 at offset 60 goes in
        // front of the slot at 100, and the bytes stay in order.
        slots_.push_front(Slot{slot.offset + got, rest, client_->start_read(handle_, slot.offset + got, rest)});
        in_flight_ += rest;
    }
    delivered_ = slot.offset + bytes.size();
    co_return std::move(bytes);
}

// ---- FileWriter ----

FileWriter::FileWriter(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset,
                       std::size_t window_bytes)
    : client_(std::move(client)), handle_(std::move(handle)), offset_(offset),
      window_bytes_(std::max<std::size_t>(window_bytes, 1)) {}

// Does not wait for outstanding WRITEs; their outcome is known only through finish.
FileWriter::~FileWriter() = default;

// Waits for the oldest WRITE; slots_ must not be empty. The first failure is kept in failed_ and
// returned for later ones too.
runtime::Task<Result<void>> FileWriter::settle_front() {
    auto slot = std::move(slots_.front());
    slots_.pop_front();
    in_flight_ -= slot.bytes;
    auto written = expect_ok(reply_of(co_await slot.ticket->wait()));
    if (!written.ok()) {
        if (!failed_) failed_ = written.error_value();
        co_return *failed_;
    }
    // Counts bytes of accepted WRITEs. finish goes on settling after a failure, so this is a total
    // and not the end of an unbroken run.
    acknowledged_ += slot.bytes;
    co_return Result<void>();
}

// Returns once all of data is queued, not once it is acknowledged. An error seen here may belong
// to a WRITE from an earlier call.
runtime::Task<Result<void>> FileWriter::write(std::string data) {
    if (failed_) co_return *failed_;
    const std::size_t chunk = client_->write_bytes();
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t n = std::min(chunk, data.size() - at);
        // With a window of 100 and pieces of 40, two go out at once, and the third waits for the
        // first to be answered, as 80 + 40 is over 100. A piece larger than the window goes out
        // alone.
        while (!slots_.empty() && in_flight_ + n > window_bytes_) {
            TARNOWICK_CO_CHECK(co_await settle_front());
        }
        slots_.push_back(Slot{n, client_->start_write(handle_, offset_, std::string_view(data).substr(at, n))});
        in_flight_ += n;
        offset_ += n;
        at += n;
    }
    co_return Result<void>();
}

// Must be called to learn whether the last WRITEs succeeded. It settles every slot even after a
// failure, so none is in flight when it returns, and it reports the first error.
runtime::Task<Result<void>> FileWriter::finish() {
    Result<void> outcome = failed_ ? Result<void>(*failed_) : Result<void>();
    while (!slots_.empty()) {
        auto settled = co_await settle_front();
        if (outcome.ok() && !settled.ok()) outcome = std::move(settled);
    }
    co_return outcome;
}

}  // namespace tarnowick::sftp

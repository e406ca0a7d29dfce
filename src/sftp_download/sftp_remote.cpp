#include "sftp_download/sftp_download.hpp"

#include "sftp/codec.hpp"

#include <asio/use_future.hpp>

namespace tarnowick::sftp_download {

namespace {

// Runs one client task on the command pool and blocks this thread (a download worker of
// the blocking pool, never a pool thread itself) until it is done.
template <typename T>
T wait_for(runtime::Task<T> task) {
    return asio::co_spawn(runtime::executor(), std::move(task), asio::use_future).get();
}

// A file read with the client's read-ahead: its READs stay in flight while the worker
// compresses or writes what came before, so the network and the local work overlap.
class SftpReader : public RemoteReader {
public:
    SftpReader(sftp::ClientRef client, sftp::RemoteFile file)
        : file_(std::move(file)), stream_(std::move(client), file_.handle()) {}

    Result<std::size_t> read(char* buffer, std::size_t size) override {
        if (at_ == pending_.size()) {
            auto next = wait_for(stream_.next());
            if (!next.ok()) return std::move(next).error_value();
            pending_ = std::move(next).value();
            at_ = 0;
            if (pending_.empty()) return std::size_t{0};
        }
        std::size_t n = std::min(size, pending_.size() - at_);
        std::copy_n(pending_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    // Declared first so that it outlives the stream; its drop sends CLOSE without waiting.
    sftp::RemoteFile file_;
    sftp::FileReader stream_;
    std::string pending_;
    std::size_t at_ = 0;
};

}  // namespace

SftpRemote::SftpRemote(sftp::ClientRef client) : client_(std::move(client)) {}

Result<std::pair<RemoteKind, std::uint64_t>> SftpRemote::kind(const std::string& path) {
    auto attrs = wait_for(client_->lstat(path));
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
    return std::pair(kind, a.size.value_or(0));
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
    auto opened = wait_for(client_->open(path, sftp::open_flag::read));
    if (!opened.ok()) return errf("Cannot open {}: {}", path, opened.error());
    return std::unique_ptr<RemoteReader>(new SftpReader(client_, std::move(opened).value()));
}

}  // namespace tarnowick::sftp_download

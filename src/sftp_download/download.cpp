/*
 * Downloads one remote file, or one remote folder packed into a ZIP, to a local path, behind the
 * single entry point download(). A job first walks the remote tree into a flat list of entries,
 * then creates a temporary file, copies the entries into it in list order, and finally renames it
 * over the destination. Each path's kind is asked again just before its copy, because the remote
 * side can change after the walk. The job's steps share the entry list, the skipped paths, the
 * byte counts and the temporary file, so they only work in the order run() calls them. The cancel
 * flag is tested between steps and around each read, and the first error ends the job, whose
 * destructors remove the temporary file.
 */
#include "sftp_download/download.hpp"

#include "sftp_download/zip_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

namespace tarnowick::sftp_download {

namespace {

constexpr const char* not_permitted_text = "destination not permitted";

// The next code point of strict UTF-8 at text[at], with its length; none for a byte
// that does not start a well-formed sequence.
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view text, std::size_t at) {
    // Goes through unsigned char because a plain char may be signed, which would make bytes from
    // 0x80 up compare as negative.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return std::pair<char32_t, std::size_t>(lead, 1);
    std::size_t length = 0;
    char32_t cp = 0;
    // The range allowed for the second byte; some lead bytes below narrow it, while later bytes
    // keep 0x80 to 0xBF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F;
        // E0 followed by less than A0 would be an overlong form of a shorter sequence, and ED
        // followed by more than 9F would encode a surrogate.
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07;
        // The same for four bytes: F0 needs at least 90 to not be overlong, and F4 at most 8F to
        // stay within U+10FFFF.
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text counts as malformed; this test also keeps the loop
    // below from reading past the end.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char c = byte(at + i);
        if (c < (i == 1 ? lower : 0x80) || c > (i == 1 ? upper : 0xBF)) return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (c & 0x3F);
    }
    return std::pair<char32_t, std::size_t>(cp, length);
}

// Covers the C0 controls, DEL and the C1 controls (U+0080 to U+009F), so it has to be given
// decoded code points, not raw bytes.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The last "/"-separated segment (the whole text when there is no "/").
std::string last_segment(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error system_error(int code) { return err(std::strerror(code)); }

// write() may take only part of the data, so the loop advances by what was taken until nothing is
// left. An interrupted call is repeated, and a result of 0 is made an error because retrying it
// could loop forever.
Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        auto n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) return err("write zero");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The temporary file beside the destination: closed and removed on every way out but the
// rename.
class TempFile {
public:
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        // path_ stays empty until create() succeeds, so a job that fails earlier has nothing to
        // unlink.
        if (!installed_ && !path_.empty()) ::unlink(path_.c_str());
    }
    Result<void> create(const std::filesystem::path& folder) {
        // Created in the destination's own folder so that the later rename stays within one file
        // system, where it replaces the target in one step. mkostemp writes the chosen name over
        // the X's in templ, which is why path_ is taken from it afterwards.
        std::string templ = (folder / ".tmpXXXXXX").string();
        int fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) return err("Cannot create download file");
        fd_ = fd;
        path_ = templ;
        return {};
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Replaces an existing destination file. After success the temporary name is gone, and
    // installed_ stops the destructor from unlinking it; after a failure the destructor still
    // removes the file. The descriptor stays open until then in both cases.
    Result<void> install(const std::string& destination) {
        if (::rename(path_.c_str(), destination.c_str()) != 0) {
            return errf("Cannot install download: {}", std::strerror(errno));
        }
        installed_ = true;
        return {};
    }

private:
    int fd_ = -1;
    std::string path_;
    bool installed_ = false;
};

// One item the walk accepted, in the order it will be copied. remote_path keeps the server's own
// bytes for requests, while archive_name is the cleaned, unique name used inside the ZIP; size is
// the one seen during the walk and may be outdated by the time of the copy.
struct Entry {
    RemoteKind kind;
    std::uint64_t size;
    std::string remote_path;
    std::string archive_name;
    bool hinted = false;
};

// A path still to be inspected. depth is 0 for the root and grows by one per folder level; hinted
// marks paths already passed to expect_kinds, so that each is announced once during the walk.
struct WalkItem {
    std::string remote_path;
    std::string archive_name;
    std::uint32_t depth;
    bool hinted = false;
};

// One download from start to finish; every step returns the error that ends it.
class Download {
public:
    // Keeps references to the remote, the flag and the report callback, so all three must outlive
    // the job; download() ensures this by running it to its end before returning.
    Download(Remote& remote, const std::atomic<bool>& cancel, std::uint64_t max_file_bytes, const Report& report)
        : remote_(remote), cancel_(cancel), max_file_bytes_(max_file_bytes), report_(report) {}

    // Nothing is created locally until the whole walk has succeeded, so a bad name, an oversized
    // file or a cancel during the walk leaves the destination folder untouched.
    Result<void> run(const std::string& remote_path, const std::string& local_path) {
        TARNOWICK_CHECK(check_cancel(cancel_));
        report_("preparing", 0, 0, skipped_);
        TARNOWICK_CHECK(check_cancel(cancel_));

        // Trailing slashes are dropped so that the last segment is the folder's name:
        // "/srv/data//" becomes "/srv/data", and the archive's top folder is "data". Later steps
        // recognise the root by comparing paths with this stripped form.
        root_ = remote_path;
        while (!root_.empty() && root_.back() == '/') root_.pop_back();
        TARNOWICK_TRY(auto found, remote_.kind(root_));
        TARNOWICK_CHECK(check_cancel(cancel_));
        root_kind_ = found.first;
        if (root_kind_ == RemoteKind::Other) return err("Cannot download a special file");
        if (root_kind_ == RemoteKind::Symlink) return err("Cannot download a symbolic link");
        is_folder_ = root_kind_ == RemoteKind::Directory;
        std::string root_name = last_segment(root_);
        // Only a folder's name goes into an archive. A single file is written under the name in
        // local_path, so its remote name needs no check.
        if (is_folder_) {
            TARNOWICK_TRY(root_name, safe_component(root_name));
        }

        TARNOWICK_CHECK(walk(root_name));
        TARNOWICK_CHECK(check_cancel(cancel_));
        TARNOWICK_CHECK(prepare_destination(local_path));
        TARNOWICK_CHECK(transfer());
        return finish(local_path);
    }

private:
    void report(std::string_view phase) { report_(phase, bytes_written_, total_, skipped_); }

    // Depth-first with an explicit stack instead of recursion. A folder is added to entries_ when
    // it is popped, before its children are, so in the archive a folder's entry precedes its
    // contents. Siblings come out in reverse listing order, since the last one pushed is popped
    // first.
    Result<void> walk(const std::string& root_name) {
        std::vector<WalkItem> stack{{root_, root_name, 0, false}};
        std::uint64_t seen = 1;
        // Sums the lengths of remote and archive paths to bound the memory the lists take. For
        // root "/srv/data" it starts at 4 + 9 = 13; a child "a.txt" adds 15 + 10, giving 38.
        std::uint64_t path_bytes = root_name.size() + root_.size();
        while (!stack.empty()) {
            TARNOWICK_CHECK(check_cancel(cancel_));
            hint_walk(stack);
            WalkItem item = std::move(stack.back());
            stack.pop_back();
            TARNOWICK_TRY(auto found, remote_.kind(item.remote_path));
            auto [kind, size] = found;
            const bool is_root = item.remote_path == root_;
            // The root is inspected a second time here; a file that became a folder, or the
            // reverse, would no longer match is_folder_ and the checked root name.
            if (is_root && kind != root_kind_) return err("Source type changed during download");
            switch (kind) {
            case RemoteKind::File:
                if (size > max_file_bytes_) return errf("File exceeds the 500 MB download limit: {}", item.remote_path);
                // Unsigned addition wraps around, so a sum smaller than the old total means that
                // it overflowed.
                if (total_ + size < total_) return err("Download size overflow");
                total_ += size;
                entries_.push_back(
                    {RemoteKind::File, size, std::move(item.remote_path), std::move(item.archive_name), false});
                report("preparing");
                break;
            case RemoteKind::Directory: {
                if (item.depth > max_walk_depth) return err("Directory tree too deep (over 100 levels)");
                TARNOWICK_TRY(auto names, remote_.list(item.remote_path));
                // Names need to be unique only within their own folder, so each folder starts with
                // an empty set.
                std::set<std::string> used;
                for (const auto& name : names) {
                    TARNOWICK_CHECK(check_cancel(cancel_));
                    // One refused name ends the whole download instead of being skipped.
                    TARNOWICK_TRY(auto safe, safe_component(name));
                    auto unique = unique_name(safe, used);
                    // The remote path is built from the raw name and the archive path from the
                    // cleaned one; asking the server for the cleaned name could miss the file.
                    std::string child_path = item.remote_path + "/" + name;
                    std::string child_name = item.archive_name + "/" + unique;
                    ++seen;
                    path_bytes += child_path.size() + child_name.size();
                    // Checked before the child is pushed, so a huge listing stops at the limit and
                    // does not first fill the stack.
                    if (seen > max_walk_entries || path_bytes > max_walk_path_bytes) {
                        return err("Directory metadata exceeds the download limit");
                    }
                    stack.push_back({std::move(child_path), std::move(child_name), item.depth + 1, false});
                }
                entries_.push_back(
                    {RemoteKind::Directory, size, std::move(item.remote_path), std::move(item.archive_name), false});
                report("preparing");
                break;
            }
            case RemoteKind::Symlink:
            case RemoteKind::Other:
                // Only below the root: the root's own kind was checked above.
                skipped_.push_back(std::move(item.remote_path));
                report("preparing");
                break;
            }
        }
        return {};
    }

    Result<void> prepare_destination(const std::string& local_path) {
        TARNOWICK_CHECK(check_cancel(cancel_));
        struct stat st {};
        // lstat does not follow a symbolic link, so a link at the destination is refused like a
        // folder or a device. A missing destination is fine, and an existing regular file is
        // accepted and later replaced.
        if (::lstat(local_path.c_str(), &st) != 0) {
            if (errno != ENOENT) return err(not_permitted_text);
        } else if (!S_ISREG(st.st_mode)) {
            return err(not_permitted_text);
        }
        auto folder = std::filesystem::path(local_path).parent_path();
        // A bare file name such as "out.zip" has no parent folder and is refused.
        if (folder.empty()) return err(not_permitted_text);
        TARNOWICK_CHECK(temp_.create(folder));
        buffer_.assign(read_buffer_bytes, '\0');
        report("transferring");
        if (is_folder_) {
            // The ZIP gets its own descriptor for the same open file. finish() can then close it
            // and see a close error, while temp_ keeps its descriptor for the fsync.
            int second = ::dup(temp_.fd());
            if (second < 0) return system_error(errno);
            zip_fd_ = second;
            zip_.emplace(second);
        }
        return {};
    }

    // The items the walk takes next are the top of its stack.
    void hint_walk(std::vector<WalkItem>& stack) {
        std::vector<std::string> paths;
        for (std::size_t k = stack.size(), seen = 0; k-- > 0 && seen < kinds_ahead; ++seen) {
            if (!stack[k].hinted) {
                stack[k].hinted = true;
                paths.push_back(stack[k].remote_path);
            }
        }
        // Announces the paths before walk() asks for the first of them; opening is false because
        // the walk only inspects files.
        if (!paths.empty()) remote_.expect_kinds(paths, /*opening=*/false);
    }

    // The entries after `at` whose inspection comes within a little transfer time.
    void hint_transfer(std::size_t at) {
        std::vector<std::string> paths;
        // Looks ahead until kinds_ahead entries or more than kinds_ahead_bytes of file data,
        // counting the current file first. Behind a large file little or nothing is announced, as
        // those answers would be old by the time they are used. Sizes are those of the walk.
        std::uint64_t bytes = entries_[at].kind == RemoteKind::File ? entries_[at].size : 0;
        for (std::size_t k = at + 1; k < entries_.size() && k <= at + kinds_ahead && bytes <= kinds_ahead_bytes; ++k) {
            if (!entries_[k].hinted) {
                entries_[k].hinted = true;
                paths.push_back(entries_[k].remote_path);
            }
            if (entries_[k].kind == RemoteKind::File) bytes += entries_[k].size;
        }
        if (!paths.empty()) remote_.expect_kinds(paths, /*opening=*/true);
    }

    // Follows entries_ in order and trusts the walk only for the list itself: kind and size are
    // fetched again for each entry. A file below the root that became a link or special file is
    // skipped, while the same change in a folder or the root ends the download.
    Result<void> transfer() {
        for (std::size_t at = 0; at < entries_.size(); ++at) {
            const auto& entry = entries_[at];
            TARNOWICK_CHECK(check_cancel(cancel_));
            hint_transfer(at);
            // This fresh size, not the one from the walk, is what the copy must match exactly.
            TARNOWICK_TRY(auto found, remote_.kind(entry.remote_path));
            auto [kind, size] = found;
            const bool is_root = entry.remote_path == root_;
            if (kind == RemoteKind::Symlink || kind == RemoteKind::Other) {
                if (entry.kind != RemoteKind::File || is_root) return err("Source changed to a symbolic link");
                skipped_.push_back(entry.remote_path);
                report("transferring");
                continue;
            }
            if (entry.kind == RemoteKind::Directory) {
                if (kind == RemoteKind::File) return err("Remote directory changed during download");
                if (zip_) TARNOWICK_CHECK(zip_->add_directory(entry.archive_name));
                continue;
            }
            if (kind == RemoteKind::Directory || size > max_file_bytes_) {
                return err("Remote file changed or exceeds the 500 MB download limit");
            }
            TARNOWICK_CHECK(copy_file(entry, size));
        }
        return {};
    }

    // Copies one file up to its end and requires exactly expected bytes: with 1000 expected, an
    // end after 800 fails, and so does one after 1200. An error leaves a partial entry behind,
    // which is harmless only because the temporary file is then discarded.
    Result<void> copy_file(const Entry& entry, std::uint64_t expected) {
        if (zip_) TARNOWICK_CHECK(zip_->start_file(entry.archive_name, expected));
        TARNOWICK_TRY(auto reader, remote_.open(entry.remote_path));
        std::uint64_t count = 0;
        for (;;) {
            TARNOWICK_CHECK(check_cancel(cancel_));
            auto got = reader->read(buffer_.data(), buffer_.size());
            if (!got.ok()) return errf("Read failed: {}", got.error());
            // Tested again because the flag may have been set while the read was waiting; the
            // bytes just read are then not written.
            TARNOWICK_CHECK(check_cancel(cancel_));
            const std::size_t n = got.value();
            if (n == 0) {
                if (count != expected) {
                    return errf("Remote file size changed during download: {} (expected {}, received {})",
                                entry.remote_path, expected, count);
                }
                return {};
            }
            count += n;
            // Counts the bytes that really arrive, since a file can grow past the limit after its
            // size was fetched.
            if (count > max_file_bytes_) return errf("File exceeds the 500 MB download limit: {}", entry.remote_path);
            if (zip_) {
                auto written = zip_->write(std::string_view(buffer_.data(), n));
                if (!written.ok()) return errf("ZIP write failed: {}", written.error());
            } else {
                auto written = write_all(temp_.fd(), buffer_.data(), n);
                if (!written.ok()) return errf("Write failed: {}", written.error());
            }
            bytes_written_ += n;
            report("transferring");
        }
    }

    // The order matters: the archive has to be complete before the fsync, and the data flushed
    // before the rename makes it visible. The last cancel check comes just before the rename;
    // after it the download counts as done.
    Result<void> finish(const std::string& local_path) {
        if (zip_) {
            auto finished = zip_->finish();
            zip_.reset();
            // zip_fd_ is set to -1 before the result is examined, so the destructor does not close
            // the same number again, which another thread may have been given meanwhile.
            int closed = ::close(std::exchange(zip_fd_, -1));
            if (!finished.ok()) return errf("ZIP finalization failed: {}", finished.error());
            if (closed != 0) return errf("ZIP finalization failed: {}", std::strerror(errno));
        }
        TARNOWICK_CHECK(check_cancel(cancel_));
        if (::fsync(temp_.fd()) != 0) return errf("Download flush failed: {}", std::strerror(errno));
        TARNOWICK_CHECK(check_cancel(cancel_));
        TARNOWICK_CHECK(temp_.install(local_path));
        // Reports the written bytes as the total too, because files skipped or resized since the
        // walk can make total_ differ from what was copied.
        report_("complete", bytes_written_, bytes_written_, skipped_);
        return {};
    }

public:
    // The ZIP writer goes before the descriptor it was given. This matters when an error or a
    // cancel ends the job before finish() has closed both.
    ~Download() {
        zip_.reset();
        if (zip_fd_ >= 0) ::close(zip_fd_);
    }

private:
    Remote& remote_;
    const std::atomic<bool>& cancel_;
    std::uint64_t max_file_bytes_;
    const Report& report_;

    std::string root_;
    RemoteKind root_kind_ = RemoteKind::Other;
    bool is_folder_ = false;
    std::vector<Entry> entries_;
    std::vector<std::string> skipped_;
    std::uint64_t total_ = 0;
    std::uint64_t bytes_written_ = 0;
    std::string buffer_;
    TempFile temp_;
    int zip_fd_ = -1;
    std::optional<ZipWriter> zip_;
};

}  // namespace

// Relaxed order is enough because the flag stands alone: no other data is read on the strength of
// its value.
Result<void> check_cancel(const std::atomic<bool>& cancel) {
    if (cancel.load(std::memory_order_relaxed)) return err(cancelled_text);
    return {};
}

std::string debug_form(std::string_view name) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < name.size()) {
        auto next = next_code_point(name, at);
        if (!next) {
            out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(name[at]));
            ++at;
            continue;
        }
        auto [cp, length] = *next;
        switch (cp) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case 0: out += "\\0"; break;
        default:
            if (is_control(cp)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
            } else {
                out.append(name.substr(at, length));
            }
        }
        at += length;
    }
    out += '"';
    return out;
}

// Refuses names that could change the archive's folder structure or hide control characters, and
// repairs milder cases. The 255 limit applies to the bytes of the original name; the result can be
// longer, as one malformed byte turns into three.
Result<std::string> safe_component(const std::string& name) {
    auto refuse = [&] { return errf("Unsafe archive entry name: {}", debug_form(name)); };
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return refuse();
    std::string out;
    out.reserve(name.size());
    std::size_t at = 0;
    while (at < name.size()) {
        auto next = next_code_point(name, at);
        if (!next) {
            // Archive names are UTF-8: a byte that is not becomes U+FFFD there, while the
            // remote path keeps the name's own bytes.
            out += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        auto [cp, length] = *next;
        if (cp == '/' || is_control(cp)) return refuse();
        // Colons and backslashes have special meaning in Windows paths. Both "a:b" and "a\b"
        // become "a_b", a clash that unique_name() then resolves.
        if (cp == ':' || cp == '\\') {
            out += '_';
        } else {
            out.append(name, at, length);
        }
        at += length;
    }
    return out;
}

// Returns the candidate or the first free numbered form, and records it in used. A second
// "notes.txt" becomes "notes (2).txt"; a leading dot does not start an extension, so a second
// ".bashrc" becomes ".bashrc (2)".
std::string unique_name(const std::string& candidate, std::set<std::string>& used) {
    if (used.insert(candidate).second) return candidate;
    auto dot = candidate.rfind('.');
    std::string stem = candidate, extension;
    if (dot != std::string::npos && dot != 0) {
        stem = candidate.substr(0, dot);
        extension = candidate.substr(dot);
    }
    for (std::uint64_t n = 2;; ++n) {
        auto name = fmt::format("{} ({}){}", stem, n, extension);
        if (used.insert(name).second) return name;
    }
}

Result<void> download(Remote& remote, const std::string& remote_path, const std::string& local_path,
                      const std::atomic<bool>& cancel, std::uint64_t max_file_bytes, const Report& report) {
    Download job(remote, cancel, max_file_bytes, report);
    return job.run(remote_path, local_path);
}

}  // namespace tarnowick::sftp_download

/*
 * Remembers which paths the user has opened to the page, and reads and writes whole UTF-8 files.
 * The two halves do not call each other: read_text_file and write_text_file take any path, so a
 * caller must ask may_read or may_write first, as file_command does. The grants sit in one map
 * behind a mutex, since the main thread adds them and the blocking pool looks them up. A write
 * leaves the old file alone until the finished copy is renamed over it.
 */
#include "shell/file_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

namespace tarnowick::shell {

void FileScope::grant(const std::string& path, Access access) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = grants_.emplace(path, access);
    // A grant can grow but not shrink: a file picked in a dialog and later dropped on the window
    // stays writable.
    if (!inserted && access == Access::read_write) it->second = access;
}

bool FileScope::may_read(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return grants_.count(path) != 0;
}

bool FileScope::may_write(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(path);
    return it != grants_.end() && it->second == Access::read_write;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        std::uint32_t min;
        // The lead byte gives the number of bytes to follow, the first bits of the value and the
        // least value that needs this length. `c3 a9` starts with 3 and ends as (3 << 6) | 0x29 =
        // 0xe9.
        if ((c & 0xe0) == 0xc0) {
            extra = 1, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The sequence takes extra + 1 bytes; a cut one is refused before p[i] could run past the
        // end.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        // Refuses overlong forms (`c0 80` decodes to 0, below 0x80), surrogates and values beyond
        // Unicode.
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        p += extra + 1;
    }
    return true;
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errf("failed to read {}: {}", path, os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errf("failed to read {}: {}", path, os_error(errno));
    // A folder can be opened for reading too, so the type is checked on the descriptor itself.
    if (!S_ISREG(st.st_mode)) return errf("failed to read {}: not a regular file", path);
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errf("failed to read {}: {}", path, os_error(errno));
        }
        if (n == 0) break;
        // Tested before the append; a file of exactly 64 MiB still passes.
        if (text.size() + static_cast<std::size_t>(n) > max_text_file_bytes)
            return errf("failed to read {}: the file is larger than 64 MiB", path);
        text.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole text, as a character may lie across two reads.
    if (!is_valid_utf8(text)) return errf("failed to read {}: the file is not valid UTF-8 text", path);
    return text;
}

Result<void> write_text_file(const std::string& path, std::string_view text) {
    std::string target = path;
    struct stat lst {};
    // Rename would replace the link itself, so the target becomes the file behind it. A link to
    // nothing fails in realpath.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char resolved[PATH_MAX];
        if (!::realpath(path.c_str(), resolved)) return errf("failed to write {}: {}", path, os_error(errno));
        target = resolved;
    }
    mode_t mode = 0600;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return errf("failed to write {}: not a regular file", path);
        mode = st.st_mode & 07777;
    }
    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    std::random_device rd;
    std::string tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
        // Kept beside the target because rename cannot cross file systems. O_EXCL never opens an
        // existing file; only a name already taken leads to another try.
        tmp = fmt::format("{}/.{}.{:08x}.tmp", dir, base, rd());
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw < 0 && errno != EEXIST) return errf("failed to write {}: {}", path, os_error(errno));
    }
    if (raw < 0) return errf("failed to write {}: cannot create a temporary file", path);
    Fd fd(raw);

    // The caller passes errno in as code, since unlink may change it.
    auto fail = [&](int code) -> Result<void> {
        ::unlink(tmp.c_str());
        return errf("failed to write {}: {}", path, os_error(code));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Set after the contents are written, and with fchmod, which the umask does not trim.
    if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) return fail(errno);
    // Synced before the rename, or a crash could leave the new name on incomplete data.
    if (::fsync(fd.get()) != 0) return fail(errno);
    // Closed by hand to see a late write error; release keeps Fd from closing it again.
    if (::close(fd.release()) != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    // The rename itself must reach the disk before the write counts as done.
    Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() >= 0) ::fsync(dirfd.get());
    return {};
}

}  // namespace tarnowick::shell

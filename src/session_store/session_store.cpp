/*
 * Loads the saved sessions and passwords at startup and writes them back through atomic file
 * replacement. The constructor prepares the data directory, then parses each file through the
 * file-operation seam. A file that can't be read, or can't be moved aside after a parse failure,
 * goes on a shared list that later writes consult before touching the disk. Saving turns the
 * in-memory state into JSON, passes that check, and runs the blocking write on the pool: temporary
 * file, flush, rename. Startup problems also become notices, which a command hands over once under
 * the store lock.
 */
#include "session_store/session_store.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnowick::session_store {

namespace {

std::error_code os_error(int code) { return {code, std::system_category()}; }
// Must run straight after the failed call, because a later library call may change errno.
std::error_code last_error() { return os_error(errno); }

class RealFileOps final : public FileOps {
public:
    // On a read error, out keeps the bytes gathered so far, so callers have to look at the
    // returned code before using the text.
    std::error_code read_file(const fs::path& path, std::string& out) override {
        out.clear();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return last_error();
        char buffer[64 * 1024];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                // A signal arrived before any data was transferred; nothing was lost, so the same
                // read is simply repeated.
                if (errno == EINTR) continue;
                // Captured before close, which can overwrite errno.
                auto ec = last_error();
                ::close(fd);
                return ec;
            }
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return {};
    }

    std::error_code create_exclusive(const fs::path& path, int& fd) override {
        // O_EXCL makes an existing name fail with EEXIST, even if it is a symbolic link;
        // write_blocking relies on that code to try another name.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return last_error();
        // The umask may have taken bits away (0400 under umask 0277); the file must
        // still be writable by its owner and by nobody else.
        if (::fchmod(fd, 0600) != 0) {
            auto ec = last_error();
            ::close(fd);
            ::unlink(path.c_str());
            // The descriptor is already closed, and its number may be reused by another open, so
            // the caller must not be left holding it.
            fd = -1;
            return ec;
        }
        return {};
    }

    std::error_code write_all(int fd, std::string_view data) override {
        while (!data.empty()) {
            ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            // A zero-byte result makes no progress and sets no errno; without this exit the loop
            // could spin forever.
            if (n == 0) return os_error(EIO);
            // After a short write only the rest is sent: 10 bytes with 4 accepted leaves a view of
            // the last 6 for the next round.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::error_code sync(int fd) override {
        if (::fsync(fd) != 0) return last_error();
        return {};
    }

    void close(int fd) override { ::close(fd); }

    std::error_code rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
        return {};
    }

    std::error_code remove(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) return last_error();
        return {};
    }

    std::error_code sync_dir(const fs::path& dir) override {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return last_error();
        std::error_code ec;
        if (::fsync(fd) != 0) ec = last_error();
        ::close(fd);
        return ec;
    }
};

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

constexpr std::string_view name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int temp_name_attempts = 128;

// Draws random bytes in batches of 16 until 6 characters are accepted. A batch can yield fewer
// than 6 because of rejected bytes, hence the outer loop. With 62 characters there are 62^6, about
// 56.8 billion, suffixes.
std::string random_suffix() {
    std::string out;
    while (out.size() < 6) {
        unsigned char bytes[16];
        ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        // When getrandom delivers nothing, the whole batch is filled from random_device instead,
        // and n is set to the full size so that the loop below uses all 16 bytes.
        if (n <= 0) {
            std::random_device device;
            for (auto& b : bytes) b = static_cast<unsigned char>(device());
            n = sizeof bytes;
        }
        for (ssize_t i = 0; i < n && out.size() < 6; ++i) {
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (bytes[i] < 248) out += name_alphabet[bytes[i] % name_alphabet.size()];
        }
    }
    return out;
}

// File names are bytes; notices and error texts are UTF-8 text that reaches the page.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Past the end this yields 0x100, which no byte can equal and no range below includes, so
        // a sequence cut off by the end of the input fails its test without a separate length
        // check.
        auto b = [&](std::size_t k) -> unsigned {
            return i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0x100;
        };
        auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(k) >= lo && b(k) <= hi; };
        unsigned b0 = b(0);
        // Stays 0 for bytes that can't start a sequence (0x80 to 0xC1, 0xF5 and up). The narrower
        // second-byte ranges reject overlong forms after E0 and F0, surrogates after ED, and code
        // points above U+10FFFF after F4.
        std::size_t n = 0;
        if (b0 < 0x80) n = 1;
        else if (b0 >= 0xC2 && b0 <= 0xDF) n = cont(1) ? 2 : 0;
        else if (b0 == 0xE0) n = cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
        else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) n = cont(1) && cont(2) ? 3 : 0;
        else if (b0 == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        else if (b0 == 0xF0) n = cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
        else if (b0 >= 0xF1 && b0 <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
        else if (b0 == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        // Emits U+FFFD and skips just one byte, so decoding resumes at the very next one. For "A"
        // E2 82 at the end of input, E2 lacks its third byte and 82 can't start a sequence, giving
        // "A" and two replacement characters.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string display(const fs::path& path) { return lossy_utf8(path.string()); }

// Owns the temporary file until it has been renamed into place.
class TempFile {
public:
    // Takes over the open descriptor as well as the file name; files must outlive this object
    // because only a reference is kept.
    TempFile(FileOps& files, fs::path path, int fd) : files_(files), path_(std::move(path)), fd_(fd) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Runs on each early return of write_blocking, so a failed write leaves the target alone and
    // tries to remove the partial file. The removal's own result is ignored.
    ~TempFile() {
        close();
        if (!committed_) files_.remove(path_);
    }
    void close() {
        // Swapping in -1 makes a second close do nothing; the destructor calls this again after
        // the explicit close.
        if (fd_ >= 0) files_.close(std::exchange(fd_, -1));
    }
    void commit() { committed_ = true; }

private:
    FileOps& files_;
    fs::path path_;
    int fd_;
    bool committed_ = false;
};

Result<void> write_blocking(const fs::path& path, std::string_view content, FileOps& files) {
    fs::path dir = path.parent_path();
    // A bare name such as "data.json" has an empty parent; "." keeps the temporary file in the
    // same directory as the target.
    if (dir.empty()) dir = ".";
    fs::path temp;
    int fd = -1;
    std::error_code ec;
    for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
        temp = dir / (".tmp" + random_suffix());
        ec = files.create_exclusive(temp, fd);
        // Only a name collision is worth another attempt. Success and other errors both leave the
        // loop, and after 128 collisions ec still holds file_exists and is reported below.
        if (ec != std::errc::file_exists) break;
    }
    if (ec) return errf("{} at path {}", ec.message(), display(temp));
    // Built only once creation has succeeded, so a file belonging to someone else is never removed
    // after a collision.
    TempFile guard(files, temp, fd);
    if ((ec = files.write_all(fd, content))) return errf("{} at path {}", ec.message(), display(temp));
    // The content has to be flushed before the rename; otherwise a crash could leave the final
    // name pointing at incomplete data.
    if ((ec = files.sync(fd))) return err(ec.message());
    guard.close();
    // Both names are in one directory, so the rename replaces the target in one step and readers
    // see either the old file or the new one.
    if ((ec = files.rename(temp, path))) return err(ec.message());
    // From here the temporary name no longer exists, and the destructor must not try to remove it.
    guard.commit();
    // The new content is on the disk already; only the rename may not be yet.
    (void)files.sync_dir(dir);
    return {};
}

// Whole seconds since the Unix epoch; a clock set before 1970 gives 0, which keeps a minus sign
// out of the side-file name.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return since < 0 ? 0 : since;
}

// Missing parents are created with default permissions; only the last component gets mode 0700.
std::error_code create_data_dir(const fs::path& dir) {
    std::error_code ec;
    fs::path parent = dir.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return ec;
    }
    // Created private at once rather than opened up by the umask first.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Saved first because the is_directory check makes a system call of its own that could
        // change errno.
        int code = errno;
        // An existing directory counts as success. A regular file of that name still fails with
        // EEXIST.
        if (code == EEXIST && fs::is_directory(dir, ec)) return {};
        return os_error(code);
    }
    return {};
}

}  // namespace

std::shared_ptr<FileOps> real_file_ops() { return std::make_shared<RealFileOps>(); }

std::shared_ptr<Clock> real_clock() { return std::make_shared<RealClock>(); }

KeychainOps null_keychain_ops() {
    return KeychainOps{
        [](crypto::SecretString, const KeychainCall&) -> Result<crypto::SecretString> {
            return err("OS keychain is not available");
        },
        [](const KeychainCall&) -> Result<std::optional<crypto::SecretString>> {
            return err("OS keychain is not available");
        },
        [](const KeychainCall&) {},
    };
}

fs::path data_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".tarnowick";
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggested size; 16384 bytes is the fallback.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry gives a return value of 0 with found left null, so both are tested.
    // pw_dir points into buffer, and the returned path copies it before buffer is destroyed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return fs::path(found->pw_dir) / ".tarnowick";
    return ".tarnowick";
}

runtime::Task<Result<void>> write_secure_atomic(fs::path path, std::string content) {
    co_return co_await write_secure_atomic(std::move(path), std::move(content), real_file_ops());
}

runtime::Task<Result<void>> write_secure_atomic(fs::path path, std::string content,
                                                std::shared_ptr<FileOps> files) {
    // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries
    // twice when they hold moved coroutine parameters.
    auto job = [path = std::move(path), content = std::move(content), files = std::move(files)]() mutable {
        // Its destructor runs when the job's call ends, after write_blocking has returned, so the
        // text is wiped on failure as well as on success. The lambda is mutable because this
        // changes the captured content.
        struct Wipe {
            std::string& text;
            ~Wipe() { crypto::wipe(text); }
        } wipe{content};
        return write_blocking(path, content, *files);
    };
    auto result = co_await runtime::spawn_blocking("write", std::move(job));
    co_return result;
}

void SessionStore::report(std::string_view message) const {
    if (diagnostic) diagnostic(message);
}

// Sorts a file into four outcomes: absent gives an empty T silently; unreadable gives an empty T
// and blocks later writes; unparsable is renamed aside and gives an empty T with writes still
// allowed; valid gives the parsed value. If the rename fails, an unparsable file is treated as
// unreadable.
template <typename T>
T SessionStore::load(const fs::path& path, std::string_view what, std::string_view how) {
    const std::string name = lossy_utf8(path.filename().string());
    const std::string unreadable_notice = fmt::format(
        "Your {} ({}) couldn't be read, so Tarnowick left it untouched and won't save changes to it. Restart the "
        "app; if this keeps happening, check the file.",
        what, name);

    std::string text;
    auto ec = files->read_file(path, text);
    // ENOTDIR: a component of the data directory is a file, so this file does not exist.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return T{};
    std::string read_error;
    // I/O errors and invalid UTF-8 share one path: in both cases the contents are unknown, and
    // saving the empty T over them would destroy the user's data.
    if (ec) {
        read_error = ec.message();
    } else if (!crypto::check_utf8(text).ok()) {
        read_error = std::string(not_utf8_text);
    }
    if (!read_error.empty()) {
        report(fmt::format("failed to read {}: {}; leaving it untouched and refusing to overwrite it", path.string(),
                           read_error));
        unreadable_paths.push_back(path);
        startup_notices.push_back(unreadable_notice);
        return T{};
    }

    auto parsed = models::json::read_text<T>(text);
    if (parsed.ok()) return std::move(parsed).value();

    // At wall time 1700000000, data.json becomes data.json.corrupt-1700000000 in the same
    // directory.
    const fs::path side =
        path.parent_path() / fmt::format("{}.corrupt-{}", path.filename().string(), unix_seconds(clock->wall_now()));
    // Moving the file away frees its name for the next save. If that fails, the original is still
    // in place, so its path is blocked instead.
    if (auto rename_error = files->rename(path, side)) {
        report(fmt::format("failed to parse {}: {}; could not preserve it ({}); refusing to overwrite it",
                           path.string(), parsed.error(), rename_error.message()));
        unreadable_paths.push_back(path);
        startup_notices.push_back(unreadable_notice);
        return T{};
    }
    report(fmt::format("failed to parse {}: {}; preserved it as {} and starting empty", path.string(), parsed.error(),
                       side.string()));
    startup_notices.push_back(fmt::format("Your {} couldn't be read, so Tarnowick started {}. The unreadable file was "
                                          "kept as {}.",
                                          what, how, lossy_utf8(side.filename().string())));
    return T{};
}

namespace {
Seams production_seams() {
    Seams seams;
    seams.keychain = secret_service_keychain_ops();
    return seams;
}
}  // namespace

SessionStore::SessionStore() : SessionStore(session_store::data_dir(), production_seams()) {}

// The seams are moved into members before the body runs, since load already uses files, clock and
// diagnostic.
SessionStore::SessionStore(fs::path dir, Seams seams)
    : keychain_ops(std::move(seams.keychain)),
      files(std::move(seams.files)),
      clock(std::move(seams.clock)),
      diagnostic(std::move(seams.diagnostic)) {
    // Not fatal: loading goes on, and files missing along with the directory simply load as empty.
    if (auto ec = create_data_dir(dir))
        fmt::print(stderr, "Failed to create data directory {}: {}\n", dir.string(), ec.message());
    (void)::chmod(dir.c_str(), 0700);

    data_path = dir / "data.json";
    credentials_path = dir / "credentials.json";
    master_path = dir / "master.json";
    session_key_path = dir / "session.key";

    // Loaded before the credentials so that its notice and its entry in unreadable_paths come
    // first; save_data_file names the front entry.
    app_data = load<models::AppData>(data_path, "saved sessions file", "with an empty list");
    passwords = load<models::CredentialsFile>(credentials_path, "saved passwords file", "without any saved passwords")
                    .passwords;
}

runtime::Task<Result<void>> SessionStore::write_vault_file(fs::path path, std::string content) const {
    // Paths are compared as written, not resolved, so callers should pass the store's own path
    // members for the match to work.
    for (const auto& unreadable : unreadable_paths) {
        if (unreadable == path)
            co_return errf(
                "Refusing to overwrite {}: it could not be read at startup. Restart the app; if this persists, check "
                "the file.",
                display(path));
    }
    co_return co_await write_secure_atomic(std::move(path), std::move(content), files);
}

// Stricter than write_vault_file: one unreadable file blocks this write even if it is a different
// one. With only credentials.json unreadable, data.json isn't written either, and the message
// names credentials.json.
runtime::Task<Result<void>> SessionStore::save_data_file(std::string data_json) const {
    if (!unreadable_paths.empty())
        co_return errf(
            "Refusing to save: {} could not be read at startup. Restart the app; if this persists, check the file.",
            display(unreadable_paths.front()));
    co_return co_await write_vault_file(data_path, std::move(data_json));
}

// Each file is replaced atomically, but the pair isn't: if the second write fails, the new
// data.json stays beside the old credentials.json.
runtime::Task<Result<void>> SessionStore::save() const {
    std::string data = models::to_pretty_json(app_data);
    TARNOWICK_CO_CHECK(co_await save_data_file(std::move(data)));
    models::CredentialsFile credentials{passwords};
    co_return co_await write_vault_file(credentials_path, models::to_pretty_json(credentials));
}

runtime::Task<Result<std::vector<std::string>>> take_startup_notices_cmd(StoreHandle store) {
    auto guard = co_await store->lock();
    // The exchange leaves an empty list behind while the lock is held, so two concurrent calls
    // can't both receive the same notices.
    std::vector<std::string> notices = std::exchange(guard->startup_notices, {});
    guard.release();
    co_return notices;
}

runtime::Task<Result<crypto::VaultKey>> derive_key_async(crypto::SecretString password,
                                                         std::vector<std::uint8_t> salt) {
    // The crypto:: qualifier selects the function of the same name in that namespace rather than
    // this wrapper.
    co_return co_await crypto::derive_key_async(std::move(password), std::move(salt));
}

}  // namespace tarnowick::session_store

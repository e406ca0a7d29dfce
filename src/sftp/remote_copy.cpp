// Copy and move within one server: a move is one RENAME when the server allows it, else a
// copy through the client and a delete; a copy that fails half-way marks its destination.
#include "sftp/internal.hpp"

namespace tarnowick::sftp {

namespace {

// "/a/b" gives "b", a path without a slash comes back whole, and "/a/b/" gives an empty name.
std::string name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Ends the last component, so that a prefix test on two such paths matches whole folder names.
// Both "" and "/" become "/".
std::string with_one_trailing_slash(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/";
}

// An empty chunk is the end of the file. finish can still report a failed write after the last
// chunk was handed over, so the copy counts as done only once it returns ok.
runtime::Task<Result<void>> chunked_copy(FileReader& reader, FileWriter& writer) {
    for (;;) {
        auto chunk = co_await reader.next();
        if (!chunk.ok()) co_return errf("Read error: {}", chunk.error());
        if (chunk.value().empty()) break;
        auto written = co_await writer.write(std::move(chunk).value());
        if (!written.ok()) co_return errf("Write error: {}", written.error());
    }
    auto settled = co_await writer.finish();
    if (!settled.ok()) co_return errf("Write error: {}", settled.error());
    co_return Result<void>();
}

Error skipped_entries_error(std::uint64_t skipped) {
    if (skipped == 1) {
        return err("Move aborted: 1 link or special file in the folder could not be copied. Source has been preserved.");
    }
    return errf("Move aborted: {} links or special files in the folder could not be copied. Source has been preserved.",
                skipped);
}

// Runs one copy or move with the destination's partial-copy marker around it.
template <typename Op>
runtime::Task<Result<void>> track_partial_copy(ClientRef session, RegistryHandle registry, std::string tab,
                                               std::string destination, Op op) {
    // Looked up before anything runs, because only a destination that was absent beforehand can be
    // this run's leftover. One that was already there is not marked when op fails.
    auto before = co_await session->lstat(destination);
    const bool existed = before.ok();
    {
        auto guard = co_await registry->lock();
        // A mark with the destination still present refuses the run. A mark whose destination is
        // gone means the leftover was deleted or renamed, so the mark is cleared and the run goes
        // on.
        if (guard->is_partial_copy(tab, destination)) {
            if (existed) co_return err(partial_copy_error(destination));
            guard->set_partial_copy(tab, destination, false);
        }
    }
    // Runs outside the lock's scope: a long copy would otherwise keep every other user of the
    // registry waiting.
    auto result = co_await op(session, destination);
    if (!result.ok() && !existed) {
        // The failure may have come before anything was created, so the server is asked again and
        // the mark is set only when something is there.
        auto after = co_await session->lstat(destination);
        if (after.ok()) {
            auto guard = co_await registry->lock();
            guard->set_partial_copy(tab, destination, true);
        }
    }
    co_return result;
}

}  // namespace

std::string partial_copy_error(const std::string& destination) {
    return fmt::format(
        "A partial copy of \u201c{}\u201d is already at the destination from an earlier attempt. Delete or rename it, "
        "then try again.",
        name_of(destination));
}

std::string unsupported_kind_error(RemoteKind kind, const std::string& source) {
    if (kind == RemoteKind::Symlink) {
        return fmt::format("\"{}\" is a symbolic link; copying links is not supported.", name_of(source));
    }
    return fmt::format("\"{}\" is not a regular file or folder; it can't be copied.", name_of(source));
}

// Works on the path texts alone, without asking the server. A ".." anywhere in the name is
// refused, so "a..b" fails as well.
Result<std::string> dest_path_for(const std::string& source, const std::string& folder) {
    auto name = name_of(source);
    if (name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
        return err("Invalid filename: contains path traversal characters");
    auto destination = join_path(folder, name);
    if (destination == source) return err("Source and destination are the same; nothing to do.");
    // With source "/a/b", folder "/a/b/c" becomes "/a/b/c/", which starts with "/a/b/" and is
    // refused, while "/a/bc" becomes "/a/bc/" and passes. Without the slashes the second would be
    // refused too.
    if (with_one_trailing_slash(folder).starts_with(with_one_trailing_slash(source)))
        return err("Can't copy or move a folder into itself.");
    return destination;
}

// Uses lstat, so a link whose target is missing still counts as present. Only "No such file"
// proves absence; after another error the state is unknown and the operation stops.
runtime::Task<Result<void>> ensure_dest_absent(ClientRef session, std::string destination) {
    auto attrs = co_await session->lstat(destination);
    if (attrs.ok()) co_return errf("\"{}\" already exists in the destination folder.", name_of(destination));
    if (detail::is_no_such_file(attrs.error())) co_return Result<void>();
    co_return errf("Couldn't check whether \"{}\" already exists in the destination folder: {}", name_of(destination),
                   attrs.error());
}

runtime::Task<Result<void>> copy_remote_file(ClientRef session, std::string source, std::string destination) {
    // The source is opened first, so one that can't be read leaves no empty file at the
    // destination.
    auto from = co_await session->open(source, open_flag::read);
    if (!from.ok()) co_return errf("Failed to open {}: {}", source, from.error());
    // Exclusive: a file that appeared since the absence check is never overwritten.
    auto to = co_await session->open(destination, open_flag::write | open_flag::create | open_flag::exclusive);
    if (!to.ok()) co_return errf("Failed to create {}: {}", destination, to.error());
    FileReader reader(session, from.value().handle());
    FileWriter writer(session, to.value().handle());
    TARNOWICK_CO_CHECK(co_await chunked_copy(reader, writer));
    // The server may report a failed write only on close, so this result decides success. The
    // source's close is ignored because its data has already been read.
    auto flushed = co_await to.value().close();
    if (!flushed.ok()) co_return errf("Failed to flush {}: {}", destination, flushed.error());
    (void)co_await from.value().close();
    co_return Result<void>();
}

// Copies depth first and stops at the first error. What was created by then stays on the server,
// and track_partial_copy marks the top destination for it.
runtime::Task<Result<CopyReport>> sftp_copy_dir_recursive(ClientRef session, std::string source,
                                                          std::string destination, std::uint32_t depth) {
    // The top folder has depth 0, so folders up to max_tree_depth levels below it are still
    // copied.
    if (depth > max_tree_depth) co_return err(too_deep_text);
    auto made = co_await session->mkdir(destination);
    if (!made.ok()) co_return errf("Failed to create directory {}: {}", destination, made.error());
    auto listing = co_await session->list_dir(source, max_listing_entries);
    if (!listing.ok()) co_return errf("Failed to read directory {}: {}", source, listing.error());
    CopyReport report;
    for (const auto& entry : listing.value()) {
        // Following these would copy the folder into itself or climb to its parent.
        if (entry.filename == "." || entry.filename == "..") continue;
        auto child_source = source + "/" + entry.filename;
        auto child_destination = destination + "/" + entry.filename;
        auto type = co_await resolve_entry_type(entry.attrs.permissions, session, child_source);
        // Links are counted instead of followed; a link to a folder above would otherwise lead the
        // walk round in a loop.
        if (type.is_symlink) {
            ++report.skipped;
            continue;
        }
        if (type.is_dir) {
            TARNOWICK_CO_TRY(auto inner, co_await sftp_copy_dir_recursive(session, child_source, child_destination,
                                                                          depth + 1));
            // Sums over the whole tree: one entry skipped here and two in a subfolder give the
            // caller 3.
            report.skipped += inner.skipped;
            continue;
        }
        // The listing's own permission word settles the usual case. When it is missing or names
        // another type, remote_kind decides, so a plain file listed without permissions is not
        // skipped.
        bool regular = entry.attrs.permissions && kind_of(entry.attrs.permissions) == RemoteKind::File;
        if (!regular) {
            TARNOWICK_CO_TRY(auto kind, co_await remote_kind(session, child_source));
            regular = kind == RemoteKind::File;
        }
        if (!regular) {
            ++report.skipped;
            continue;
        }
        TARNOWICK_CO_CHECK(co_await copy_remote_file(session, child_source, child_destination));
    }
    co_return report;
}

runtime::Task<Result<void>> copy_entry(ClientRef session, std::string source, std::string destination) {
    TARNOWICK_CO_TRY(auto kind, co_await remote_kind(session, source));
    TARNOWICK_CO_CHECK(co_await ensure_dest_absent(session, destination));
    switch (kind) {
        case RemoteKind::File: co_return co_await copy_remote_file(session, source, destination);
        case RemoteKind::Directory: {
            // The skipped count is not passed on: a folder copy that left links out still
            // succeeds, whereas move_folder_by_copy stops on it because the source would be
            // deleted.
            auto copied = co_await sftp_copy_dir_recursive(session, source, destination, 0);
            if (!copied.ok()) co_return std::move(copied).error_value();
            co_return Result<void>();
        }
        default: co_return err(unsupported_kind_error(kind, source));
    }
}

namespace {

// Copies, compares sizes, then deletes, in that order, so the source is still there when an
// earlier step fails.
runtime::Task<Result<void>> move_file_by_copy(ClientRef session, std::string source, std::string destination) {
    TARNOWICK_CO_CHECK(co_await copy_remote_file(session, source, destination));
    auto from = co_await session->stat(source);
    if (!from.ok()) co_return errf("Failed to stat source after copy: {}", from.error());
    auto to = co_await session->stat(destination);
    if (!to.ok()) co_return errf("Failed to stat destination after copy: {}", to.error());
    // Both sizes are read after the copy, so a source that grew meanwhile is noticed too: 900
    // bytes copied of a file now at 1000 aborts the move. A size the server leaves out counts as
    // 0.
    auto from_size = from.value().size.value_or(0), to_size = to.value().size.value_or(0);
    if (from_size != to_size) {
        co_return errf("Move aborted: copy is incomplete ({} of {} bytes). Source has been preserved.", to_size,
                       from_size);
    }
    auto removed = co_await session->remove(source);
    if (!removed.ok()) co_return errf("Failed to delete source file after move: {}", removed.error());
    co_return Result<void>();
}

runtime::Task<Result<void>> move_folder_by_copy(ClientRef session, std::string source, std::string destination) {
    auto copied = co_await sftp_copy_dir_recursive(session, source, destination, 0);
    if (!copied.ok()) co_return errf("Move aborted: directory copy failed ({}). Source has been preserved.", copied.error());
    // Links and special files were not copied: deleting the source would lose them.
    if (copied.value().skipped > 0) co_return skipped_entries_error(copied.value().skipped);
    // Reached only when the whole tree was copied with nothing skipped.
    co_return co_await sftp_delete_recursive(session, source, 0);
}

}  // namespace

// Tries the rename for every kind, so a link or special file can move when the server accepts it.
// The copy fallback handles only files and folders, for instance when the server can't rename
// across file systems.
runtime::Task<Result<void>> move_entry(ClientRef session, std::string source, std::string destination) {
    TARNOWICK_CO_TRY(auto kind, co_await remote_kind(session, source));
    TARNOWICK_CO_CHECK(co_await ensure_dest_absent(session, destination));
    // The server's reason for refusing is not shown: the fallback decides.
    auto renamed = co_await session->rename(source, destination);
    if (renamed.ok()) co_return Result<void>();
    if (kind == RemoteKind::File) co_return co_await move_file_by_copy(session, source, destination);
    if (kind == RemoteKind::Directory) co_return co_await move_folder_by_copy(session, source, destination);
    co_return errf("Move failed: rename was refused and {}", unsupported_kind_error(kind, source));
}

namespace {

template <typename Op>
runtime::Task<Result<void>> copy_or_move(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                         std::string source_path, std::string dest_dir, Op op) {
    // Taken before sftp is moved into open_command on the next line; the marker still needs the
    // registry afterwards.
    auto registry = sftp->registry;
    TARNOWICK_CO_TRY(auto session, co_await detail::open_command(std::move(store), std::move(sftp), tab_id));
    // Checked before track_partial_copy, so a refused path neither reads nor changes a mark.
    TARNOWICK_CO_TRY(auto destination, dest_path_for(source_path, dest_dir));
    // Binds the source, leaving track_partial_copy to deal with the destination alone.
    auto run = [op, source_path](ClientRef s, std::string d) { return op(std::move(s), source_path, std::move(d)); };
    co_return co_await track_partial_copy(std::move(session), std::move(registry), std::move(tab_id),
                                          std::move(destination), std::move(run));
}

}  // namespace

// Not a coroutine itself: the arguments move by value into copy_or_move's frame, so the returned
// task owns them while it runs.
runtime::Task<Result<void>> sftp_copy(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                      std::string source_path, std::string dest_dir) {
    return copy_or_move(std::move(store), std::move(sftp), std::move(tab_id), std::move(source_path),
                        std::move(dest_dir), &copy_entry);
}

runtime::Task<Result<void>> sftp_move(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                      std::string source_path, std::string dest_dir) {
    return copy_or_move(std::move(store), std::move(sftp), std::move(tab_id), std::move(source_path),
                        std::move(dest_dir), &move_entry);
}

}  // namespace tarnowick::sftp

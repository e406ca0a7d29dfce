// What a remote path is, seen without following links, and the delete that never follows
// one either.
#include "sftp/internal.hpp"

namespace tarnowick::sftp {

// Masking first drops the rwx bits, so a directory is a Directory whether its mode is 0755 or
// 0700. Sockets, devices and FIFOs have types of their own and fall to Other.
RemoteKind kind_of(std::optional<std::uint32_t> permissions) {
    if (!permissions) return RemoteKind::Other;
    switch (*permissions & type_mask) {
        case type_regular: return RemoteKind::File;
        case type_directory: return RemoteKind::Directory;
        case type_symlink: return RemoteKind::Symlink;
        default: return RemoteKind::Other;
    }
}

runtime::Task<Result<RemoteKind>> remote_kind(ClientRef session, std::string path) {
    auto attrs = co_await session->lstat(path);
    if (!attrs.ok()) co_return errf("Failed to stat {}: {}", path, attrs.error());
    co_return kind_of(attrs.value().permissions);
}

// The LSTAT is spent only when the listing gave no permission word. If it fails, both flags stay
// false, so the recursive delete handles the entry like a plain file and tries remove first.
runtime::Task<EntryType> resolve_entry_type(std::optional<std::uint32_t> permissions, ClientRef session,
                                            std::string path) {
    RemoteKind kind = RemoteKind::Other;
    if (permissions) {
        kind = kind_of(permissions);
    } else {
        auto asked = co_await remote_kind(std::move(session), std::move(path));
        if (asked.ok()) kind = asked.value();
    }
    co_return EntryType{kind == RemoteKind::Symlink, kind == RemoteKind::Directory};
}

runtime::Task<Result<void>> sftp_delete_recursive(ClientRef session, std::string path, std::uint32_t depth) {
    // The top folder is depth 0, so levels 0 to 100 are worked on and level 101 is refused before
    // any request is sent for it.
    if (depth > max_tree_depth) co_return err(too_deep_text);
    // A file or special file goes at once; a folder refuses and is emptied first.
    if ((co_await session->remove(path)).ok()) co_return Result<void>();
    auto listing = co_await session->list_dir(path, max_listing_entries);
    if (!listing.ok()) co_return errf("Failed to read directory {}: {}", path, listing.error());
    for (const auto& entry : listing.value()) {
        // Following ".." would carry the recursion into the parent, outside the tree being
        // deleted.
        if (entry.filename == "." || entry.filename == "..") continue;
        auto child = path + "/" + entry.filename;
        auto type = co_await resolve_entry_type(entry.attrs.permissions, session, child);
        // Links are taken out here because the recursive call, after a failed remove, would list
        // the path and so reach the folder behind the link.
        if (type.is_symlink) {
            auto removed = co_await session->remove(child);
            if (!removed.ok()) co_return errf("Failed to remove symlink {}: {}", child, removed.error());
            continue;
        }
        // The first failure ends the whole delete. Entries removed before it stay removed.
        TARNOWICK_CO_CHECK(co_await sftp_delete_recursive(session, child, depth + 1));
    }
    // RMDIR takes only an empty folder, so it has to come after the loop.
    auto removed = co_await session->rmdir(path);
    if (!removed.ok()) co_return errf("Failed to remove directory {}: {}", path, removed.error());
    co_return Result<void>();
}

runtime::Task<Result<void>> sftp_delete(StoreHandle store, ManagerHandle sftp, std::string tab_id, std::string path) {
    TARNOWICK_CO_TRY(auto session, co_await detail::open_command(std::move(store), std::move(sftp), std::move(tab_id)));
    auto attrs = co_await session->lstat(path);
    // LSTAT reports a link to a folder as Symlink, which keeps it out of the recursion.
    if (attrs.ok() && attrs.value().permissions && kind_of(attrs.value().permissions) == RemoteKind::Directory) {
        co_return co_await sftp_delete_recursive(std::move(session), std::move(path), 0);
    }
    // Files, special files and links (a link goes as itself, its target stays), and
    // whatever the LSTAT could not say.
    auto removed = co_await session->remove(path);
    if (!removed.ok()) co_return errf("Delete failed: {}", removed.error());
    co_return Result<void>();
}

}  // namespace tarnowick::sftp

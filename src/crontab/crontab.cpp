/*
 * Reads or replaces a remote user's crontab through the connection of a terminal tab. Both
 * coroutines wait for the vault gate first and only then let exec::on_tab run a command; reading
 * ends in parse_listing.
 */
#include "crontab/crontab.hpp"

#include "exec/exec.hpp"

namespace tarnowick::crontab {

runtime::Task<Result<CrontabData>> crontab_list(session_store::StoreHandle store,
                                                std::shared_ptr<ssh::SshManager> ssh, std::string tab_id) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(std::move(store)));
    // This closure captures nothing, so it can stand inside the co_await, unlike the one in
    // crontab_save.
    auto listing = co_await exec::on_tab(std::move(ssh), std::move(tab_id), [](std::shared_ptr<ssh::Connection> c) {
        return exec::ssh_exec(std::move(c), "crontab -l");
    });
    if (!listing.ok()) {
        // Debian's crontab says so on stderr and exits with 1.
        if (is_missing_crontab_error(listing.error())) co_return CrontabData{};
        co_return std::move(listing).error_value();
    }
    co_return parse_listing(listing.value());
}

runtime::Task<Result<void>> crontab_save(session_store::StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                         std::string tab_id, std::string content) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(std::move(store)));
    // Named first: g++ 12 destroys a capturing closure made inside co_await twice.
    auto install = [content = std::move(content)](std::shared_ptr<ssh::Connection> c) mutable {
        // content is moved out, which is why the closure is mutable and good for a single call.
        return exec::ssh_exec_with_stdin(std::move(c), "crontab -", std::move(content));
    };
    auto saved = co_await exec::on_tab(std::move(ssh), std::move(tab_id), std::move(install));
    if (!saved.ok()) co_return std::move(saved).error_value();
    co_return Result<void>();
}

}  // namespace tarnowick::crontab

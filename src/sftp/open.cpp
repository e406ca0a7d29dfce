// Opening a tab's SFTP session on its live connection, and finding it again.
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"

#include "runtime/notify.hpp"

#include <atomic>

namespace tarnowick::sftp {

namespace {

// What the open's caller and the open itself agree on under the registry lock: either the
// open installed its session first, or the caller gave up first and the open must not.
struct OpenRace {
    std::atomic<bool> abandoned{false};
    bool installed = false;
    std::string token;
};

runtime::Task<Result<std::string>> open_steps(StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                              ManagerHandle sftp, std::string tab, OpenLimits limits,
                                              std::shared_ptr<OpenRace> race) {
    // 1. The vault gate, which also counts as activity.
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(store));
    // 2. The tab's connection and the attempt it belongs to.
    auto found = co_await ssh->get_handle_generation(tab);
    if (!found) co_return errf("SFTP_CONNECTION_LOST: No SSH connection for tab {}", tab);
    auto handle = found->first;
    auto attempt = found->second;
    // 3. A token for this open.
    std::optional<std::string> token;
    {
        auto registry = co_await sftp->registry->lock();
        token = registry->reserve_open(tab, attempt);
    }
    if (!token) co_return err(connection_changed_text);
    // 4. The channel, with the handle locked only while it opens.
    std::unique_ptr<ssh::Channel> channel;
    {
        auto connection = co_await handle->lock();
        // Given up while waiting behind a remote tool: the lock goes straight on.
        if (race->abandoned.load()) co_return err("abandoned");
        auto opened = co_await (*connection)->open_session();
        if (!opened.ok()) co_return errf("SFTP_CONNECTION_LOST: Channel open failed: {}", opened.error());
        channel = std::move(opened).value();
    }
    // 5–6. The subsystem, then the version exchange. libssh 0.10 always asks the server to
    // answer the subsystem request, so a server that refuses it fails here already.
    auto requested = co_await channel->request_subsystem("sftp");
    if (!requested.ok()) co_return errf("SFTP subsystem request failed: {}", requested.error());
    auto started = co_await Client::start(ssh::sftp_transport(std::move(channel)),
                                          ClientOptions{.request_timeout = limits.request_timeout});
    if (!started.ok()) co_return errf("SFTP session init failed: {}", started.error());
    auto client = started.value();
    // 7. Every later request of the session gets the request time-out.
    client->set_request_timeout(limits.request_timeout);
    // 8. Installed only while the slot still belongs to this open, and only when the
    // caller is still waiting for it.
    {
        auto registry = co_await sftp->registry->lock();
        if (race->abandoned.load()) {
            client->close();
            co_return err("abandoned");
        }
        TARNOWICK_CO_CHECK(registry->install(tab, attempt, *token, client));
        race->installed = true;
        race->token = *token;
    }
    co_return *token;
}

}  // namespace

runtime::Task<Result<std::string>> sftp_open_within(StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                                    ManagerHandle sftp, std::string tab_id, OpenLimits limits) {
    auto race = std::make_shared<OpenRace>();
    // The steps run as a task of their own: a lock they wait for cannot be cancelled, so
    // the time limit is kept by waiting for their answer, which can.
    auto answer = [](StoreHandle store, std::shared_ptr<ssh::SshManager> ssh, ManagerHandle sftp, std::string tab,
                     OpenLimits limits, std::shared_ptr<OpenRace> race) -> runtime::Task<Result<std::string>> {
        co_return co_await runtime::async_op<Result<std::string>>([&](runtime::Completion<Result<std::string>> done) {
            auto steps = open_steps(store, ssh, sftp, tab, limits, race);
            asio::co_spawn(runtime::executor(), std::move(steps),
                           [done](std::exception_ptr e, Result<std::string> result) {
                               done.complete(e ? Result<std::string>(err("SFTP open failed")) : std::move(result));
                           });
        });
    }(store, ssh, sftp, tab_id, limits, race);
    auto limited = co_await runtime::with_timeout(std::move(answer), limits.whole_open);
    if (limited) co_return std::move(*limited);
    {
        auto registry = co_await sftp->registry->lock();
        // Installed in the moment the limit ran out: the open did succeed.
        if (race->installed) co_return race->token;
        race->abandoned.store(true);
    }
    co_return err("SFTP_CONNECTION_LOST: SFTP open timed out after 30 seconds");
}

runtime::Task<Result<std::string>> sftp_open(StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                             ManagerHandle sftp, std::string tab_id) {
    return sftp_open_within(std::move(store), std::move(ssh), std::move(sftp), std::move(tab_id), OpenLimits{});
}

namespace {
Error no_session(const std::string& tab) { return errf("SFTP_CONNECTION_LOST: No SFTP session for tab {}", tab); }
}  // namespace

runtime::Task<Result<ClientRef>> session_for(RegistryHandle registry, std::string tab_id) {
    auto guard = co_await registry->lock();
    auto client = std::dynamic_pointer_cast<Client>(guard->session(tab_id));
    if (!client) co_return no_session(tab_id);
    co_return client;
}

runtime::Task<Result<std::pair<std::string, ClientRef>>> session_for_transfer(RegistryHandle registry,
                                                                              std::string tab_id) {
    auto guard = co_await registry->lock();
    const auto* slot = guard->slot(tab_id);
    if (!slot || !slot->active) co_return no_session(tab_id);
    auto client = std::dynamic_pointer_cast<Client>(slot->active->session);
    if (!client) co_return no_session(tab_id);
    co_return std::pair<std::string, ClientRef>(slot->active->token, std::move(client));
}

}  // namespace tarnowick::sftp

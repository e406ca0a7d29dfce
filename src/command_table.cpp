#include "command_table.hpp"

#include "session_log/session_log.hpp"

namespace tarnowick {

void register_commands(bridge::CommandTable& table, const AppState& state, const bridge::AppHandle& app) {
    table.add("take_startup_notices_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        (void)args;
        co_return bridge::to_reply(co_await session_store::take_startup_notices_cmd(store));
    });

    // Store commands and auto-unlock (get_password_cmd stays in-process: no decrypted
    // password goes to the page).
    table.add("get_all_data", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::get_all_data(store));
    });
    table.add("get_credential_statuses", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::get_credential_statuses(store));
    });
    table.add("save_session_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto session = args.required<models::Session>("session");
        if (!session.ok()) co_return std::move(session).error_value();
        auto password = args.optional<std::string>("password");
        if (!password.ok()) co_return std::move(password).error_value();
        co_return bridge::to_reply(co_await session_store::save_session_cmd(store, std::move(session).value(),
                                                                            std::move(password).value()));
    });
    table.add("delete_session_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto id = args.required<std::string>("id");
        if (!id.ok()) co_return std::move(id).error_value();
        co_return bridge::to_reply(co_await session_store::delete_session_cmd(store, std::move(id).value()));
    });
    table.add("save_folder_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto folder = args.required<models::Folder>("folder");
        if (!folder.ok()) co_return std::move(folder).error_value();
        co_return bridge::to_reply(co_await session_store::save_folder_cmd(store, std::move(folder).value()));
    });
    table.add("delete_folder_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto id = args.required<std::string>("id");
        if (!id.ok()) co_return std::move(id).error_value();
        auto delete_sessions = args.required<bool>("deleteSessions");
        if (!delete_sessions.ok()) co_return std::move(delete_sessions).error_value();
        co_return bridge::to_reply(
            co_await session_store::delete_folder_cmd(store, std::move(id).value(), delete_sessions.value()));
    });
    table.add("save_command_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto command = args.required<models::SavedCommand>("command");
        if (!command.ok()) co_return std::move(command).error_value();
        co_return bridge::to_reply(co_await session_store::save_command_cmd(store, std::move(command).value()));
    });
    table.add("delete_command_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto id = args.required<std::string>("id");
        if (!id.ok()) co_return std::move(id).error_value();
        co_return bridge::to_reply(co_await session_store::delete_command_cmd(store, std::move(id).value()));
    });
    table.add("save_category_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto category = args.required<models::CommandCategory>("category");
        if (!category.ok()) co_return std::move(category).error_value();
        co_return bridge::to_reply(co_await session_store::save_category_cmd(store, std::move(category).value()));
    });
    table.add("delete_category_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto id = args.required<std::string>("id");
        if (!id.ok()) co_return std::move(id).error_value();
        co_return bridge::to_reply(co_await session_store::delete_category_cmd(store, std::move(id).value()));
    });
    table.add("try_auto_unlock", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::try_auto_unlock(store));
    });
    table.add("remember_password_cmd", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::remember_password_cmd(store));
    });
    table.add("enable_auto_unlock_cmd", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::enable_auto_unlock_cmd(store));
    });
    table.add("disable_auto_unlock_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto password = args.required<std::string>("password");
        if (!password.ok()) co_return std::move(password).error_value();
        crypto::SecretString secret(password.value());
        crypto::wipe(password.value());
        co_return bridge::to_reply(co_await session_store::disable_auto_unlock_cmd(store, std::move(secret)));
    });
    table.add("get_auto_unlock_enabled_cmd", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::get_auto_unlock_enabled_cmd(store));
    });
    // End of store commands and auto-unlock.

    // Vault: lock state, master password, change and reset. Passwords leave their decoded
    // std::string for a SecretString at once.
    auto take_secret = [](std::string& text) {
        crypto::SecretString secret(text);
        crypto::wipe(text);
        return secret;
    };
    table.add("is_store_unlocked", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::is_store_unlocked(store));
    });
    table.add("setup_master_password",
              [store = state.store, take_secret](bridge::Args args) -> runtime::Task<bridge::Reply> {
                  auto password = args.required<std::string>("password");
                  if (!password.ok()) co_return std::move(password).error_value();
                  crypto::SecretString secret = take_secret(password.value());
                  auto hint = args.optional<std::string>("hint");
                  if (!hint.ok()) co_return std::move(hint).error_value();
                  auto task = session_store::setup_master_password(store, std::move(secret), std::move(hint).value());
                  co_return bridge::to_reply(co_await std::move(task));
              });
    table.add("unlock_store", [store = state.store, take_secret](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto password = args.required<std::string>("password");
        if (!password.ok()) co_return std::move(password).error_value();
        auto task = session_store::unlock_store(store, take_secret(password.value()));
        co_return bridge::to_reply(co_await std::move(task));
    });
    table.add("check_master_password_exists", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::check_master_password_exists(store));
    });
    table.add("set_password_hint_cmd", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        auto hint = args.optional<std::string>("hint");
        if (!hint.ok()) co_return std::move(hint).error_value();
        auto task = session_store::set_password_hint_cmd(store, std::move(hint).value());
        co_return bridge::to_reply(co_await std::move(task));
    });
    table.add("get_password_hint_cmd", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        auto hint = co_await session_store::get_password_hint_cmd(store);
        if (!hint.ok()) co_return std::move(hint).error_value();
        co_return hint.value() ? bridge::OutJson(*hint.value()) : bridge::OutJson(nullptr);
    });
    table.add("change_master_password_cmd",
              [store = state.store, take_secret](bridge::Args args) -> runtime::Task<bridge::Reply> {
                  auto old_password = args.required<std::string>("oldPassword");
                  if (!old_password.ok()) co_return std::move(old_password).error_value();
                  crypto::SecretString old_secret = take_secret(old_password.value());
                  auto new_password = args.required<std::string>("newPassword");
                  if (!new_password.ok()) co_return std::move(new_password).error_value();
                  crypto::SecretString new_secret = take_secret(new_password.value());
                  auto hint = args.optional<std::string>("hint");
                  if (!hint.ok()) co_return std::move(hint).error_value();
                  auto task = session_store::change_master_password_cmd(store, std::move(old_secret),
                                                                        std::move(new_secret), std::move(hint).value());
                  co_return bridge::to_reply(co_await std::move(task));
              });
    table.add("set_master_password_unlocked_cmd",
              [store = state.store, take_secret](bridge::Args args) -> runtime::Task<bridge::Reply> {
                  auto new_password = args.required<std::string>("newPassword");
                  if (!new_password.ok()) co_return std::move(new_password).error_value();
                  crypto::SecretString new_secret = take_secret(new_password.value());
                  auto hint = args.optional<std::string>("hint");
                  if (!hint.ok()) co_return std::move(hint).error_value();
                  auto task = session_store::set_master_password_unlocked_cmd(store, std::move(new_secret),
                                                                              std::move(hint).value());
                  co_return bridge::to_reply(co_await std::move(task));
              });
    table.add("force_reset_master_password_cmd", [store = state.store](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(co_await session_store::force_reset_master_password_cmd(store));
    });
    // End of vault commands.

    // SSH terminal sessions. Keystrokes and resizes of one tab run in arrival order.
    table.add("respond_host_key", [host_keys = state.host_keys](bridge::Args args) {
        return ssh::respond_host_key_command(host_keys, std::move(args));
    });
    const ssh::SshContext ssh_context{state.store, state.ssh, state.sftp, state.host_keys, app};
    table.add("connect_ssh", [ssh_context](bridge::Args args) -> runtime::Task<bridge::Reply> {
        ssh::ConnectRequest request;
        TARNOWICK_CO_TRY(request.session_id, args.required<std::string>("sessionId"));
        TARNOWICK_CO_TRY(request.tab_id, args.required<std::string>("tabId"));
        TARNOWICK_CO_TRY(request.password_override, args.optional<std::string>("passwordOverride"));
        TARNOWICK_CO_TRY(request.cols, args.required<std::uint32_t>("cols"));
        TARNOWICK_CO_TRY(request.rows, args.required<std::uint32_t>("rows"));
        TARNOWICK_CO_TRY(request.log_enabled, args.required<bool>("logEnabled"));
        TARNOWICK_CO_TRY(request.log_dir, args.optional<std::string>("logDir"));
        auto connected = co_await ssh::connect_ssh(ssh_context, std::move(request));
        if (!connected.ok()) co_return std::move(connected).error_value();
        co_return connected.value().to_json();
    });
    table.add_ordered("ssh_write", "tabId", [ssh_context](bridge::Args args) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, args.required<std::string>("tabId"));
        TARNOWICK_CO_TRY(auto data, args.required<std::string>("data"));
        co_return bridge::to_reply(co_await ssh::ssh_write(ssh_context, std::move(tab), std::move(data)));
    });
    table.add_ordered("ssh_resize", "tabId", [ssh_context](bridge::Args args) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, args.required<std::string>("tabId"));
        TARNOWICK_CO_TRY(auto cols, args.required<std::uint32_t>("cols"));
        TARNOWICK_CO_TRY(auto rows, args.required<std::uint32_t>("rows"));
        co_return bridge::to_reply(co_await ssh::ssh_resize(ssh_context, std::move(tab), cols, rows));
    });
    table.add("disconnect_ssh", [ssh_context](bridge::Args args) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, args.required<std::string>("tabId"));
        co_return bridge::to_reply(co_await ssh::disconnect_ssh(ssh_context, std::move(tab)));
    });
    table.add("reveal_session_log", [ssh_context](bridge::Args args) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, args.required<std::string>("tabId"));
        co_return bridge::to_reply(co_await ssh::reveal_session_log(ssh_context, std::move(tab)));
    });
    // End of SSH terminal sessions.

    // Session logs
    table.add("default_session_logs_dir", [](bridge::Args) -> runtime::Task<bridge::Reply> {
        co_return bridge::to_reply(session_log::default_session_logs_dir_cmd());
    });
    table.add("open_session_logs_dir", [store = state.store](bridge::Args args) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto dir, args.optional<std::string>("dir"));
        TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(store));
        co_return bridge::to_reply(session_log::open_session_logs_dir(dir));
    });
}

}  // namespace tarnowick

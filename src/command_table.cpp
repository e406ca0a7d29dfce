/*
 * Builds the table that links each command name to a body, the shared state it takes and the JSON
 * keys it reads. State handles are first grouped with with(), then each entry stores its own copy
 * of the group. On a call, the decoder reads the arguments in the order written here, and run_body
 * passes the state first and the arguments after it. That order must therefore be the body's
 * parameter order. The compiler catches a mismatch of types, but two neighbouring arguments of one
 * type can be swapped without an error.
 */
#include "command_table.hpp"

#include "ai/ai.hpp"
#include "bridge/entry.hpp"
#include "import/import.hpp"
#include "crontab/crontab.hpp"
#include "monitor/monitor.hpp"
#include "process/process.hpp"
#include "session_log/session_log.hpp"
#include "sftp/sftp.hpp"
#include "sftp_download/sftp_download.hpp"

namespace tarnowick {

namespace {

using bridge::arg;
using bridge::command;
using bridge::secret;
using bridge::with;
using crypto::SecretString;
using OptionalText = std::optional<std::string>;

// connect_ssh's body takes its JSON arguments as one request.
runtime::Task<Result<ssh::ConnectResult>> connect(ssh::SshContext context, std::string session_id, std::string tab_id,
                                                  std::optional<SecretString> password_override, std::uint32_t cols,
                                                  std::uint32_t rows, bool log_enabled, OptionalText log_dir) {
    // There is no co_await here: connect hands back the task of connect_ssh and run_body awaits
    // it. The parameters of connect are gone by then, so the strings and the password are moved
    // into the request instead of being referred to.
    return ssh::connect_ssh(std::move(context), ssh::ConnectRequest{
                                                    .session_id = std::move(session_id),
                                                    .tab_id = std::move(tab_id),
                                                    .password_override = std::move(password_override),
                                                    .cols = cols,
                                                    .rows = rows,
                                                    .log_enabled = log_enabled,
                                                    .log_dir = std::move(log_dir),
                                                });
}

}  // namespace

// Call it with a fully built state: the handles are copied at registration, so replacing one in
// state afterwards does not reach the commands.
void register_commands(bridge::CommandTable& table, const AppState& state, const bridge::AppHandle& app) {
    // One const group serves all the store commands, because command() takes it by value and
    // copies it for each entry.
    const auto store = with(state.store);
    // A body using this context takes it as a single state parameter, ahead of its arguments. Each
    // call works on its own copy of the stored tuple.
    const ssh::SshContext ssh_context{state.store, state.ssh, state.sftp, state.host_keys, app};
    const auto terminal = with(ssh_context);

    // Store commands and auto-unlock (get_password_cmd stays in-process: no decrypted
    // password goes to the page).
    table.add(command("get_all_data", session_store::get_all_data, store));
    // An optional std::string does not count as secret by its type, so secret<> is needed here.
    // With arg<> the entry would still compile, but the password would be held in Plain and
    // dropped without a wipe.
    table.add(command("save_session_cmd", session_store::save_session_cmd, store, arg<models::Session>("session"),
                      secret<OptionalText>("password")));
    table.add(command("delete_session_cmd", session_store::delete_session_cmd, store, arg<std::string>("id")));
    table.add(command("save_folder_cmd", session_store::save_folder_cmd, store, arg<models::Folder>("folder")));
    // deleteSessions is a plain bool, so it is decoded as required and has no default when the
    // page leaves it out.
    table.add(command("delete_folder_cmd", session_store::delete_folder_cmd, store, arg<std::string>("id"),
                      arg<bool>("deleteSessions")));
    table.add(command("save_command_cmd", session_store::save_command_cmd, store, arg<models::SavedCommand>("command")));
    table.add(command("delete_command_cmd", session_store::delete_command_cmd, store, arg<std::string>("id")));
    table.add(command("save_category_cmd", session_store::save_category_cmd, store,
                      arg<models::CommandCategory>("category")));
    table.add(command("delete_category_cmd", session_store::delete_category_cmd, store, arg<std::string>("id")));
    // With no JSON arguments, decoding succeeds at once and carries_secrets is false, as both are
    // folds over an empty list.
    table.add(command("get_credential_statuses", session_store::get_credential_statuses, store));
    table.add(command("take_startup_notices_cmd", session_store::take_startup_notices_cmd, store));
    table.add(command("try_auto_unlock", session_store::try_auto_unlock, store));
    table.add(command("remember_password_cmd", session_store::remember_password_cmd, store));
    table.add(command("enable_auto_unlock_cmd", session_store::enable_auto_unlock_cmd, store));
    // SecretString marks the command as carrying secrets by its type alone, so arg<> is enough.
    table.add(command("disable_auto_unlock_cmd", session_store::disable_auto_unlock_cmd, store,
                      arg<SecretString>("password")));
    table.add(command("get_auto_unlock_enabled_cmd", session_store::get_auto_unlock_enabled_cmd, store));

    // Vault: lock state, master password, change and reset.
    table.add(command("check_master_password_exists", session_store::check_master_password_exists, store));
    // One secret argument is enough to set carries_secrets for the whole command. The hint itself
    // is an ordinary value: null or absent gives the body an empty optional.
    table.add(command("setup_master_password", session_store::setup_master_password, store,
                      arg<SecretString>("password"), arg<OptionalText>("hint")));
    table.add(command("unlock_store", session_store::unlock_store, store, arg<SecretString>("password")));
    table.add(command("set_password_hint_cmd", session_store::set_password_hint_cmd, store, arg<OptionalText>("hint")));
    table.add(command("get_password_hint_cmd", session_store::get_password_hint_cmd, store));
    table.add(command("is_store_unlocked", session_store::is_store_unlocked, store));
    // Both passwords have the same type, so the old one must stay first. If newPassword fails to
    // decode, the hint is not read, the body is not called and the old password already decoded is
    // dropped through Held.
    table.add(command("change_master_password_cmd", session_store::change_master_password_cmd, store,
                      arg<SecretString>("oldPassword"), arg<SecretString>("newPassword"),
                      arg<OptionalText>("hint")));
    table.add(command("set_master_password_unlocked_cmd", session_store::set_master_password_unlocked_cmd, store,
                      arg<SecretString>("newPassword"), arg<OptionalText>("hint")));
    table.add(command("force_reset_master_password_cmd", session_store::force_reset_master_password_cmd, store));

    // SSH terminal sessions. Keystrokes and resizes of one tab run in arrival order.
    table.add(command("connect_ssh", connect, terminal, arg<std::string>("sessionId"), arg<std::string>("tabId"),
                      arg<std::optional<SecretString>>("passwordOverride"), arg<std::uint32_t>("cols"),
                      arg<std::uint32_t>("rows"), arg<bool>("logEnabled"), arg<OptionalText>("logDir")));
    // ordered_by names the same key as the tabId argument. Renaming one means renaming the other.
    table.add(command("ssh_write", ssh::ssh_write, terminal, arg<std::string>("tabId"), arg<std::string>("data"))
                  .ordered_by("tabId"));
    // cols comes before rows in the body too; both are std::uint32_t, so a swap would compile.
    table.add(command("ssh_resize", ssh::ssh_resize, terminal, arg<std::string>("tabId"),
                      arg<std::uint32_t>("cols"), arg<std::uint32_t>("rows"))
                  .ordered_by("tabId"));
    table.add(command("disconnect_ssh", ssh::disconnect_ssh, terminal, arg<std::string>("tabId")));
    // The body takes the host key state by reference. The copied handle sits in run_body's frame,
    // so the object outlives the body even if it suspends.
    table.add(command("respond_host_key", ssh::respond_host_key, with(bridge::deref(state.host_keys)),
                      arg<std::string>("host"), arg<std::uint16_t>("port"), arg<bool>("accepted"),
                      arg<OptionalText>("attemptId")));

    // Session logs
    table.add(command("default_session_logs_dir", session_log::default_session_logs_dir_cmd));
    // The body takes no state, so the overload without With is chosen. The gate is given the store
    // separately, and the body's parameters stay free of it.
    table.add(command("open_session_logs_dir", session_log::open_session_logs_dir, arg<OptionalText>("dir"))
                  .gated_by(session_store::ensure_unlocked, state.store));
    table.add(command("reveal_session_log", ssh::reveal_session_log, terminal, arg<std::string>("tabId")));

    // Session import from other clients' files.
    table.add(command("import_preview", import::import_preview, store, arg<std::string>("path"),
                      arg<OptionalText>("format")));
    // The whole request is one JSON argument, decoded as a unit: a failure in it stops the command
    // before the body runs.
    table.add(command("import_execute", import::import_execute, store, arg<import::ImportRequest>("request")));
    // The program's own export file.
    using OptionalIds = std::optional<std::vector<std::string>>;
    // An absent or null list reaches the body as an empty optional, whereas [] arrives as a vector
    // with no elements, so the body can tell the two apart. Session ids come before folder ids,
    // and both have the same type.
    table.add(command("export_native_cmd", import::export_native_cmd, store, arg<SecretString>("exportPassword"),
                      arg<OptionalIds>("sessionIds"), arg<OptionalIds>("folderIds")));
    // The file content is an ordinary string, but it shares the argument text with the password,
    // so that text is wiped after decoding as well.
    table.add(command("import_native_cmd", import::import_native_cmd, store, arg<std::string>("content"),
                      arg<SecretString>("importPassword")));
    // SFTP beside each tab: opened on the tab's connection, then shared by every operation.
    table.add(command("sftp_open", sftp::sftp_open, with(state.store, state.ssh, state.sftp), arg<std::string>("tabId")));
    // These operations get no state.ssh. Among the SFTP entries only sftp_open receives it, since
    // it opens the channel on the tab's connection.
    const auto files = with(state.store, state.sftp);
    table.add(command("sftp_list_dir", sftp::sftp_list_dir, files, arg<std::string>("tabId"), arg<std::string>("path")));
    table.add(command("sftp_read_file", sftp::sftp_read_file, files, arg<std::string>("tabId"),
                      arg<std::string>("path")));
    table.add(command("sftp_write_file", sftp::sftp_write_file, files, arg<std::string>("tabId"),
                      arg<std::string>("path"), arg<std::string>("content")));
    table.add(command("sftp_mkdir", sftp::sftp_mkdir, files, arg<std::string>("tabId"), arg<std::string>("path")));
    table.add(command("sftp_delete", sftp::sftp_delete, files, arg<std::string>("tabId"), arg<std::string>("path")));
    // All three arguments are strings, so only their order tells the body which path is the old
    // one.
    table.add(command("sftp_rename", sftp::sftp_rename, files, arg<std::string>("tabId"), arg<std::string>("oldPath"),
                      arg<std::string>("newPath")));
    table.add(command("sftp_copy", sftp::sftp_copy, files, arg<std::string>("tabId"), arg<std::string>("sourcePath"),
                      arg<std::string>("destDir")));
    table.add(command("sftp_move", sftp::sftp_move, files, arg<std::string>("tabId"), arg<std::string>("sourcePath"),
                      arg<std::string>("destDir")));
    // Transfers: registered while they run, cancelled through their id.
    table.add(command("sftp_upload", sftp::sftp_upload, with(state.store, app, state.sftp), arg<std::string>("tabId"),
                      arg<std::string>("localPath"), arg<std::string>("remotePath")));
    // The paths are in the opposite order to sftp_upload: source first in both, so here remotePath
    // precedes localPath. Copying the argument list from one entry to the other would compile and
    // exchange the paths.
    table.add(command("sftp_download", sftp_download::sftp_download, with(state.store, app, state.sftp),
                      arg<std::string>("tabId"), arg<std::string>("remotePath"), arg<std::string>("localPath")));
    // The key is the transfer's id, not the tab's, so one transfer can be named among several on a
    // tab.
    table.add(command("sftp_cancel_transfer", sftp::sftp_cancel_transfer, files, arg<std::string>("transferId")));

    // Remote system tools, each on the tab's own connection.
    const auto tools = with(state.store, state.ssh);
    // tools carries state.ssh where files carries state.sftp, so the two groups are not
    // interchangeable.
    table.add(command("crontab_list", crontab::crontab_list, tools, arg<std::string>("tabId")));
    table.add(command("crontab_save", crontab::crontab_save, tools, arg<std::string>("tabId"),
                      arg<std::string>("content")));
    table.add(command("process_list", process::process_list, tools, arg<std::string>("tabId")));
    // pid is decoded as a number, while signal stays text for the body to interpret.
    table.add(command("process_kill", process::process_kill, tools, arg<std::string>("tabId"), arg<std::uint32_t>("pid"),
                      arg<std::string>("signal")));
    table.add(command("monitor_collect", monitor::monitor_collect, tools, arg<std::string>("tabId")));

    // AI assistant: the provider's key travels only in ai_set_config and ai_test_connection.
    table.add(command("ai_set_config", ai::ai_set_config, with(state.store, state.ai),
                      secret<ai::AiConfig>("config")));
    // The body gets neither the store nor state.ai, so the address, key and model to test come
    // with the call. An optional SecretString also marks the command as carrying secrets, whether
    // or not a key is sent.
    table.add(command("ai_test_connection", ai::ai_test_connection, arg<std::string>("baseUrl"),
                      arg<std::optional<SecretString>>("apiKey"), arg<std::string>("model")));
    // app sits between the store and state.ai because the body takes them in that order; the tuple
    // is expanded as written.
    table.add(command("ai_chat", ai::ai_chat, with(state.store, app, state.ai), arg<std::string>("tabId"),
                      arg<std::string>("prompt"), arg<OptionalText>("terminalContext")));
    // Without the store, app becomes the first parameter of the body.
    table.add(command("ai_abort_stream", ai::ai_abort_stream, with(app, state.ai), arg<std::string>("tabId")));
    table.add(command("ai_clear", ai::ai_clear, with(state.ai), arg<std::string>("tabId")));
}

}  // namespace tarnowick

#pragma once
// Small helpers shared by the libssh-facing files of this module.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <mutex>
#include <string>

namespace tarnowick::ssh::detail {

// libssh's global set-up, once per process, and silence: libssh logs to stderr by
// default, which would leak host names and key types into the terminal of the launcher.
inline void init_libssh() {
    static std::once_flag once;
    std::call_once(once, [] {
        ssh_init();
        ssh_set_log_level(SSH_LOG_NOLOG);
        ssh_set_log_callback([](int, const char*, const char*, void*) {});
    });
}

// libssh's text for the session's last error, never empty.
inline std::string libssh_error(ssh_session session) {
    const char* text = ssh_get_error(session);
    if (text == nullptr || *text == '\0') return "unknown error";
    return text;
}

}  // namespace tarnowick::ssh::detail

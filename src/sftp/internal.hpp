#pragma once
// What the command files of this module share.

#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"

#include <string>

namespace tarnowick::sftp::detail {

// The common start of the commands: the vault gate, then the tab's session.
runtime::Task<Result<ClientRef>> open_command(StoreHandle store, ManagerHandle sftp, std::string tab_id);

// Whether an SFTP error text is the "No such file" status.
bool is_no_such_file(const std::string& text);

}  // namespace tarnowick::sftp::detail

#pragma once
// The crontab of the user behind a terminal tab: read and classified line by line, or
// replaced whole. Both commands run on the tab's own connection, next to its shell.

#include "crontab/cron_describe.hpp"
#include "crontab/cron_parse.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "session_store/session_store.hpp"
#include "ssh/ssh.hpp"

#include <memory>
#include <string>

namespace tarnowick::crontab {

// "crontab -l"; a user without a crontab gets no entries and an empty raw_text. Failures
// are the vault gate's, "No SSH connection for tab {}" or the executor's, unchanged.
runtime::Task<Result<CrontabData>> crontab_list(session_store::StoreHandle store,
                                                std::shared_ptr<ssh::SshManager> ssh, std::string tab_id);

// "crontab -" with content as its standard input, unchanged: the remote program installs
// the table or refuses it (its complaint comes back in the executor's message).
runtime::Task<Result<void>> crontab_save(session_store::StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                         std::string tab_id, std::string content);

}  // namespace tarnowick::crontab

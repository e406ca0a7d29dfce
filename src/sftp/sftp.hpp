#pragma once
// SFTP file access beside each terminal tab: the per-tab session registry that the SSH
// connection life cycle begins and invalidates, and the table of running transfers.

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace tarnowick::sftp {

// An open SFTP client session, shared by every operation of one tab.
class SftpSession {
public:
    virtual ~SftpSession() = default;
    // Queues the close request and returns at once; operations in flight and later ones
    // then fail. Never waits for the server.
    virtual void close() = 0;
};
using SessionRef = std::shared_ptr<SftpSession>;

// Per-tab slots. Every check compares connection attempt ids (and open tokens), so a late
// result of an old connection or an older open never replaces or closes a newer one.
// The caller holds the registry's mutex for every call.
class SessionRegistry {
public:
    struct Active {
        std::string token;
        SessionRef session;
    };
    struct Slot {
        std::string attempt;
        std::string pending_token;  // empty until the first reservation
        std::optional<Active> active;
    };

    // A fresh slot for the attempt; a session held before is released without a close.
    void begin(const std::string& tab, const std::string& attempt);
    // A new open token for the tab's current attempt, or none when the slot is another's.
    std::optional<std::string> reserve_open(const std::string& tab, const std::string& attempt);
    // Installs the session of the open that holds token; closes an older installed one.
    // Failure "SFTP_CONNECTION_LOST: SSH connection changed while opening SFTP" (the given
    // session is then closed).
    Result<void> install(const std::string& tab, const std::string& attempt, const std::string& token,
                         SessionRef session);
    bool insert(const std::string& tab, const std::string& attempt, SessionRef session);
    // With an attempt: nothing when the slot is another attempt's (or missing). Otherwise
    // the installed session is closed and the slot and the tab's markers go.
    void invalidate(const std::string& tab, const std::optional<std::string>& attempt);
    bool is_current(const std::string& tab, const std::string& attempt) const;
    bool is_partial_copy(const std::string& tab, const std::string& path) const;
    void set_partial_copy(const std::string& tab, const std::string& path, bool flag);

    // The installed session of the tab, if any.
    SessionRef session(const std::string& tab) const;
    const Slot* slot(const std::string& tab) const;

private:
    std::unordered_map<std::string, Slot> slots_;
    std::unordered_map<std::string, std::set<std::string>> partial_copies_;
};

using RegistryHandle = std::shared_ptr<runtime::Locked<SessionRegistry>>;

class SftpManager {
public:
    SftpManager()
        : registry(std::make_shared<runtime::Locked<SessionRegistry>>()),
          transfers(std::make_shared<runtime::Locked<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>>()) {}

    RegistryHandle registry;
    // Transfer id -> cancel flag.
    std::shared_ptr<runtime::Locked<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>> transfers;
};

}  // namespace tarnowick::sftp

/*
 * Keeps one slot per tab that ties its SFTP session to one connection attempt, and beside it the
 * destinations where a copy broke off. begin sets up the slot, reserve_open puts a fresh token in
 * it, and install takes a session only while attempt and token both still match. That order keeps
 * a slow open from taking a slot that a reconnect or a newer open has claimed meanwhile. The
 * methods take no lock themselves and rely on the caller holding the registry's.
 */
#include "crypto/crypto.hpp"
#include "sftp/sftp.hpp"

namespace tarnowick::sftp {

void SessionRegistry::begin(const std::string& tab, const std::string& attempt) {
    slots_[tab] = Slot{attempt, {}, std::nullopt};
    partial_copies_.erase(tab);
}

std::optional<std::string> SessionRegistry::reserve_open(const std::string& tab, const std::string& attempt) {
    auto it = slots_.find(tab);
    if (it == slots_.end() || it->second.attempt != attempt) return std::nullopt;
    // Replaces an earlier reservation: when one open holds token A and a second gets B, the first
    // one's install fails on the mismatch.
    it->second.pending_token = crypto::uuid_v4();
    return it->second.pending_token;
}

Result<void> SessionRegistry::install(const std::string& tab, const std::string& attempt, const std::string& token,
                                      SessionRef session) {
    auto it = slots_.find(tab);
    // The empty token is the slot's "nothing reserved yet"; no open ever holds it.
    if (it == slots_.end() || it->second.attempt != attempt || token.empty() || it->second.pending_token != token) {
        // A refused session is closed here, so the caller has nothing to clean up.
        if (session) session->close();
        return err(connection_changed_text);
    }
    // Closed only after the checks above, so a refused install leaves the working session in
    // place.
    if (it->second.active && it->second.active->session) it->second.active->session->close();
    if (!insert(tab, attempt, std::move(session))) return err(connection_changed_text);
    return {};
}

// Tests the attempt but not the token, which install has to check first.
bool SessionRegistry::insert(const std::string& tab, const std::string& attempt, SessionRef session) {
    auto it = slots_.find(tab);
    if (it == slots_.end() || it->second.attempt != attempt) return false;
    it->second.active = Active{it->second.pending_token, std::move(session)};
    return true;
}

// With an attempt given, a late teardown of an old connection leaves a newer slot alone; without
// one, slot and marks go unconditionally.
void SessionRegistry::invalidate(const std::string& tab, const std::optional<std::string>& attempt) {
    auto it = slots_.find(tab);
    if (attempt && (it == slots_.end() || it->second.attempt != *attempt)) return;
    if (it != slots_.end()) {
        if (it->second.active && it->second.active->session) it->second.active->session->close();
        slots_.erase(it);
    }
    partial_copies_.erase(tab);
}

bool SessionRegistry::is_current(const std::string& tab, const std::string& attempt) const {
    auto it = slots_.find(tab);
    return it != slots_.end() && it->second.attempt == attempt;
}

bool SessionRegistry::is_partial_copy(const std::string& tab, const std::string& path) const {
    auto it = partial_copies_.find(tab);
    return it != partial_copies_.end() && it->second.count(path) > 0;
}

void SessionRegistry::set_partial_copy(const std::string& tab, const std::string& path, bool flag) {
    if (flag) {
        partial_copies_[tab].insert(path);
        return;
    }
    auto it = partial_copies_.find(tab);
    if (it == partial_copies_.end()) return;
    it->second.erase(path);
    if (it->second.empty()) partial_copies_.erase(it);
}

SessionRef SessionRegistry::session(const std::string& tab) const {
    auto it = slots_.find(tab);
    if (it == slots_.end() || !it->second.active) return nullptr;
    return it->second.active->session;
}

// Points into slots_, so it is good only while the lock is held and the slot is not erased.
const SessionRegistry::Slot* SessionRegistry::slot(const std::string& tab) const {
    auto it = slots_.find(tab);
    return it == slots_.end() ? nullptr : &it->second;
}

}  // namespace tarnowick::sftp

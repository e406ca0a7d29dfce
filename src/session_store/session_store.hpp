#pragma once
// The session store: saved data, credentials and the files of the data directory.

namespace tarnowick::session_store {

class SessionStore {
public:
    SessionStore() = default;
};

}  // namespace tarnowick::session_store

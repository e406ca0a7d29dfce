#pragma once
// What the session registry knows of an SFTP session: that it can be closed.

#include <memory>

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

}  // namespace tarnowick::sftp

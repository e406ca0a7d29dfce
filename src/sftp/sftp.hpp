#pragma once
// SFTP file access beside each terminal tab.

namespace tarnowick::sftp {

// The per-tab SFTP session registry and the table of running transfers.
class SftpManager {
public:
    SftpManager() = default;
};

}  // namespace tarnowick::sftp

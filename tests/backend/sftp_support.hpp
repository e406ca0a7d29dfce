#pragma once
// What the SFTP tests share: the UI request guard's test for a lost connection, and
// whole-file reads of the local side.

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace tarnowick::test {

// The request guard's loss patterns, as the UI tests a back-end message.
inline bool counts_as_loss(const std::string& message) {
    static const std::regex loss(
        "SFTP_CONNECTION_LOST|(?:^|: )Timeout$|RecvError:|SendError:|channel (?:is )?closed|broken pipe|"
        "connection (?:reset|closed|lost)|no connection|not connected",
        std::regex::icase);
    return std::regex_search(message, loss);
}

inline std::string read_local(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarnowick::test

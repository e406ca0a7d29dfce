#pragma once
// Helpers of the import tests: fixture files and one-line summaries of candidates, so a
// table can state a reader's whole output.

#include "import/candidate.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnowick::test {

inline std::filesystem::path import_fixture(const std::string& relative) {
    return std::filesystem::path(TARNOWICK_SOURCE_DIR) / "tests/fixtures/import" / relative;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// "name|host|port|user|auth|key path or -|folder/levels" (the folder part only when not
// at the top level).
inline std::string summary(const import::ImportCandidate& c) {
    std::string out = fmt::format("{}|{}|{}|{}|{}|{}", c.name, c.host, c.port, c.username, c.auth_type,
                                  c.key_path ? *c.key_path : "-");
    if (!c.folder_path.empty()) {
        out += "|";
        for (std::size_t i = 0; i < c.folder_path.size(); ++i) out += (i ? "/" : "") + c.folder_path[i];
    }
    return out;
}

inline std::vector<std::string> summaries(const std::vector<import::ImportCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates) out.push_back(summary(c));
    return out;
}

}  // namespace tarnowick::test

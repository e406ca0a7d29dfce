#pragma once
// Session import from other clients' files (MobaXterm, SecureCRT, OpenSSH configuration,
// CSV): the two commands and their JSON forms. The readers, the XML tokenizer, the
// character-set decoding and the guarded file access are pure parts with headers of
// their own (readers.hpp, xml_tokenizer.hpp, charset.hpp, file_access.hpp).

#include "import/candidate.hpp"
#include "runtime/runtime.hpp"
#include "session_store/session_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnowick::import {

struct ImportPreview {
    std::vector<ImportCandidate> candidates;
    std::string format;
    std::vector<std::string> warnings;
    std::string source_file;
};

struct ImportRequest {
    std::vector<ImportCandidate> candidates;
};

struct ImportResult {
    std::uint32_t imported = 0;
    std::uint32_t folders_created = 0;
    std::uint32_t skipped = 0;
    std::vector<std::string> errors;
};

void to_json(OutJson& out, const ImportPreview& value);
void to_json(OutJson& out, const ImportResult& value);

// Reads and parses the file at path (format: an optional format id) without the store
// lock, on the blocking pool; then marks the candidates the store already holds
// (same host in any ASCII case, port and user name) as duplicates, deselected. Changes
// nothing. "vault is locked" before the file is touched.
runtime::Task<Result<ImportPreview>> import_preview(session_store::StoreHandle store, std::string path,
                                                    std::optional<std::string> format);

// Creates the selected candidates' missing folders and their sessions (no password) in a
// copy of the saved data, writes data.json once and only then takes the copy. When that
// write fails nothing changes, and every folder and session is reported in errors with
// the store's message. Holds the store lock throughout.
runtime::Task<Result<ImportResult>> import_execute(session_store::StoreHandle store, ImportRequest request);

}  // namespace tarnowick::import

namespace tarnowick::models::json {

// {"candidates": [...]}, or [[...]].
template <>
struct Reader<import::ImportRequest> {
    static Result<import::ImportRequest> read(const Json& value);
};

}  // namespace tarnowick::models::json

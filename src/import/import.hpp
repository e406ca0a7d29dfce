#pragma once
// Session import from other clients' files (MobaXterm, SecureCRT, OpenSSH configuration,
// CSV): the two commands and their JSON forms. The readers, the XML tokenizer, the
// character-set decoding and the guarded file access are pure parts with headers of
// their own (readers.hpp, xml_tokenizer.hpp, charset.hpp, file_access.hpp).

#include "import/candidate.hpp"
#include "runtime/runtime.hpp"
#include "session_store/session_store.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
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

// ---- the program's own export file (native_export.cpp, native_import.cpp; the format
// and its pure rules in native_file.hpp) ----

// Command body: the export file's text, of the whole store when neither list is given
// (every session, folder, saved command and credential, AI provider keys included),
// otherwise of export_selection's choice with only those sessions' credentials and no
// saved commands. No remembered-key attempt: "Store is locked. Enter master password
// first.". The store lock is held while the content is chosen, the key derived and the
// credentials re-encrypted, and released while the private-key files are read, so a
// slow key file never holds other store commands. Credentials that do not decrypt under
// the vault key are left out and counted in the file. Records activity on success only.
runtime::Task<Result<std::string>> export_native_cmd(session_store::StoreHandle store,
                                                     crypto::SecretString export_password,
                                                     std::optional<std::vector<std::string>> session_ids,
                                                     std::optional<std::vector<std::string>> folder_ids);

// The answer of import_native_cmd: [sessions added, folders added], and a third number,
// the credentials that could not be decrypted (at the export or under the import key),
// only when there were any.
struct NativeImportCounts {
    std::uint32_t sessions_added = 0;
    std::uint32_t folders_added = 0;
    std::uint32_t credentials_dropped = 0;

    OutJson to_json() const;
};

// Command body: merges an export file's content into the store, holding the store lock
// throughout. Tries the remembered key when the vault is locked. Records activity on
// success only.
runtime::Task<Result<NativeImportCounts>> import_native_cmd(session_store::StoreHandle store, std::string content,
                                                            crypto::SecretString import_password);

// A key file carried by the file, decrypted.
struct PreparedKey {
    std::string file_name;
    crypto::SecretBytes bytes;
};

// What preview_native_import hands to execute_native_import: the file's records as read,
// its credentials under the vault key, its key files by the exporting side's session id.
struct PreparedImport {
    std::vector<models::Session> sessions;
    std::vector<models::Folder> folders;
    std::vector<models::SavedCommand> saved_commands;
    std::map<std::string, std::string> credentials;
    std::map<std::string, PreparedKey> keys;
    std::uint32_t credentials_dropped = 0;
};

// Store steps of import_native_cmd; the caller holds the store lock across each call.
// Reads the content, tests the password and decrypts; changes nothing.
runtime::Task<Result<PreparedImport>> preview_native_import(session_store::SessionStore& store, std::string content,
                                                            crypto::SecretString password);
// Merges into copies of the store's lists and credentials, writes them, and only then
// puts them in place; a failure leaves memory and files as they were (key files this
// run wrote are removed again). Ids that are taken, not UUID-shaped or reserved for AI
// provider keys are replaced by fresh ones; no stored credential is ever replaced.
runtime::Task<Result<NativeImportCounts>> execute_native_import(session_store::SessionStore& store,
                                                                PreparedImport prepared);

// One key file in the data directory's keys folder (0700; files 0600): an existing file
// with the same bytes is reused, a name taken by other content moves on to "-1" ... "-999".
struct StoredKey {
    std::string path_text;                           // "~/.tarnowick/keys/<name>"
    std::optional<std::filesystem::path> written;   // the file, when this call created it
};
runtime::Task<Result<StoredKey>> store_imported_key(session_store::SessionStore& store, std::string file_name,
                                                    crypto::SecretBytes bytes);

}  // namespace tarnowick::import

namespace tarnowick::models::json {

// {"candidates": [...]}, or [[...]].
template <>
struct Reader<import::ImportRequest> {
    static Result<import::ImportRequest> read(const Json& value);
};

}  // namespace tarnowick::models::json

#pragma once
// The program's own export file (".tarnowick"): its records, the writer and the strict
// reader, and the rules of the native export and import that need no store: the
// selection of a partial export, the private-key test, key-file names and id shapes.
// Pure: no asio.
//
// Layout, in this member order, pretty JSON with two spaces and no final line break:
//   {"salt": <32 bytes, padded base64>,
//    "data": {"version": 2, "canary": <VAULT_VERIFIER encrypted>, "sessions": [...],
//             "folders": [...], "credentials": {name: encrypted}, "saved_commands": [...],
//             "keys": {session id: {"file_name": name, "data": encrypted base64 of the
//             bytes}}}}
// Every encrypted value is crypto::encrypt_with_key under the export key: Argon2id of the
// export password and the salt, with the vault's parameters (which the file does not
// name: they are part of the format). "keys" is left out when empty.

#include "models/models.hpp"
#include "runtime/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::import {

inline constexpr std::uint32_t native_file_version = 2;
// Files older than this may lack the canary; their password is tested on the credentials.
inline constexpr std::uint32_t first_version_with_canary = 2;
inline constexpr std::size_t native_salt_bytes = 32;
// A key file travels only up to this size (this size included), out of the export and
// into the keys folder alike.
inline constexpr std::size_t max_key_file_bytes = 262'144;
// The same cap as every other import file: the content is parsed and decrypted whole in
// memory.
inline constexpr std::size_t max_native_file_bytes = 52'428'800;
// Sanitised key-file names are cut to this length, so that the "-999" suffix and the
// temporary name written beside them stay far inside a file system's 255-byte limit.
inline constexpr std::size_t max_key_file_name_bytes = 100;
// Credential names of AI provider keys: this prefix and the provider id.
inline constexpr std::string_view ai_key_prefix = "__ai_api_key__";
// The path text of a key in the keys folder is this prefix and the file's name.
inline constexpr std::string_view imported_key_path_prefix = "~/.tarnowick/keys/";

struct ExportedKey {
    std::string file_name;
    std::string data;

    friend bool operator==(const ExportedKey&, const ExportedKey&) = default;
};

struct NativeExportFile {
    std::uint32_t version = native_file_version;
    std::optional<std::string> canary;
    std::vector<models::Session> sessions;
    std::vector<models::Folder> folders;
    std::map<std::string, std::string> credentials;
    std::vector<models::SavedCommand> saved_commands;
    std::map<std::string, ExportedKey> keys;
    // Credentials of the exported sessions that did not decrypt under the exporting
    // vault's key and were left out. Written (last) only when there were any; readers
    // that do not know it ignore it.
    std::uint32_t dropped_credentials = 0;

    friend bool operator==(const NativeExportFile&, const NativeExportFile&) = default;
};

// The outer object; the writer's and the reader's record alike.
struct ExportWrapper {
    std::string salt;
    NativeExportFile data;

    friend bool operator==(const ExportWrapper&, const ExportWrapper&) = default;
};
using ImportWrapper = ExportWrapper;

// The file text. Fails with the JSON writer's text for a string that is not UTF-8.
Result<std::string> write_export_file(const ExportWrapper& file);

// Strict reading (a member given twice, a missing required member or a wrong type is an
// error, unknown members are ignored), with the JSON reader's message and position.
Result<ImportWrapper> read_export_file(std::string_view text);

// What a partial export carries: the chosen folders with all their sub-folders and the
// sessions inside them, the chosen sessions, and, as empty containers, the ancestors of
// every exported folder and of every exported session's folder. Store order; copies.
struct Selection {
    std::vector<models::Session> sessions;
    std::vector<models::Folder> folders;
};
Selection export_selection(const models::AppData& data, const std::vector<std::string>& session_ids,
                           const std::vector<std::string>& folder_ids);

// The import's merge of folders and saved commands: those of the file whose id is not in
// use yet are appended unchanged, in file order; a saved command whose session was
// given a fresh id (renamed: the file's id to the new one) follows it. add_new_folders
// gives the number added.
std::uint32_t add_new_folders(models::AppData& data, std::vector<models::Folder> folders);
void add_new_commands(models::AppData& data, std::vector<models::SavedCommand> commands,
                      const std::map<std::string, std::string>& renamed);

// Whether bytes look like a private-key file: a PEM block of any private-key type, or
// PuTTY's key format. Public keys and certificates do not.
bool looks_like_private_key(std::string_view bytes);

// A safe name for a file in the keys folder: only ASCII letters, digits, ".", "-" and "_"
// (anything else, one character at a time, becomes "_"), no leading ".", at most
// max_key_file_name_bytes long; "key" when nothing is left. Never fails.
std::string sanitize_key_file_name(std::string_view name);

// 8-4-4-4-12 hexadecimal digits (either case): the form of every record id the program
// makes. Credential names of AI provider keys never have it.
bool is_uuid_shaped(std::string_view id);

}  // namespace tarnowick::import

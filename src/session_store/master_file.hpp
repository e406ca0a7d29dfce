#pragma once
// master.json: what the vault's master password is checked against. Pure: no asio.

#include "runtime/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::session_store {

struct MasterFile {
    // Padded base64 of the salt.
    std::string salt;
    // kdf_version 2 and above: the verifier encrypted under the key; below: the legacy
    // digest. Read also from the older key "verification_hash".
    std::string verification_token;
    // Missing in the file means 1 (legacy).
    std::uint32_t kdf_version = 2;
    std::optional<std::string> hint;

    bool is_legacy() const { return kdf_version <= 1; }
};

// Pretty JSON, keys salt, verification_token, kdf_version, then hint only when set.
std::string to_pretty_json(const MasterFile& master);
// Strict reading with the JSON reader's messages and positions.
Result<MasterFile> parse_master_file(std::string_view text);

// What reencrypt_all_credentials gives back.
struct Reencrypted {
    std::map<std::string, std::string> passwords;
    // Entries that did not decrypt under the old key, copied unchanged.
    std::size_t carried_forward = 0;
    // Their names.
    std::vector<std::string> carried_names;
};

// The number of a "credentials.json.pre-rekey-<secs>" name: decimal digits fitting 64
// bits, one leading '+' allowed; nullopt for any other name.
std::optional<std::uint64_t> pre_rekey_seconds(std::string_view name);

}  // namespace tarnowick::session_store
